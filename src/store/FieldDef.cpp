/*
 * Turns one declared field into the column type text that the additive migration appends after the
 * column name.
 */
#include "store/FieldDef.h"

QString SqlFieldDef(const TFieldDef& field)
{
    QString text;
    switch (field.Kind) {
    case TFieldKind::String:
        text = QStringLiteral("varchar(%1)").arg(field.Size);
        break;
    case TFieldKind::Integer:
        text = QStringLiteral("integer");
        break;
    case TFieldKind::DateTime:
        text = QStringLiteral("DATETIME");
        break;
    case TFieldKind::LongText:
    case TFieldKind::AutoInc:
        text = QStringLiteral("TEXT");
        break;
    }
    // Example: a required String of Size 255 gives "varchar(255) NOT NULL ", trailing space
    // included.
    if (field.Required)
        text += QStringLiteral(" NOT NULL ");
    return text;
}
