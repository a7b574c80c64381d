#pragma once

namespace telvora::test {

// Runs everything other threads have handed to this thread's event loop so
// far: two calls queued one behind the other, so a hand-over that queues a
// follow-up of its own is taken too. Called once the handing thread has ended
// (a closed link, say), nothing can come later, so "nothing came" is proven
// without waiting a while. False when the calls did not run within `timeoutMs`.
bool deliverHandedOver(int timeoutMs = 5000);

} // namespace telvora::test
