#pragma once

#include <QString>

namespace telvora {
// The current user's Documents folder. The only place that asks the platform.
QString DocumentsFolder();
}
