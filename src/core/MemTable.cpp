/*
 * Keeps a table of rows in memory behind a cursor: the current row is copied into m_buffer, edited
 * there and written back by Post, and the rows are shown to Qt views as a list model. Each stored
 * row is packed into one byte array holding its string fields, plus a QVariant vector only when
 * the row has other values. Lookups by field value go through per-field hash indexes built on
 * first use, kept in step by Post and dropped by RemoveWhere.
 */
#include "core/MemTable.h"

#include "base/Error.h"

#include <QHashFunctions>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// Set in byte 0 when every string of the row fits in one byte, so its characters are stored as
// Latin-1 rather than UTF-16.
constexpr char Latin1Flag = 1;

// Row layout: byte 0 flags, one tag byte per field from byte 1, then from an even offset one
// 32-bit cumulative end per field counted in characters, then the characters. For 4 fields the
// ends sit at 6 to 21 after a padding byte and the characters start at 22.
qsizetype tagsAt() { return 1; }
qsizetype endsAt(qsizetype fields) { return (1 + fields + 1) & ~qsizetype(1); }
qsizetype charsAt(qsizetype fields) { return endsAt(fields) + fields * qsizetype(sizeof(quint32)); }

quint32 endOf(const QByteArray& text, qsizetype fields, qsizetype field)
{
    return qFromUnaligned<quint32>(text.constData() + endsAt(fields) + field * qsizetype(sizeof(quint32)));
}

bool isLatin1(const QString& s)
{
    return std::all_of(s.cbegin(), s.cend(), [](QChar c) { return c.unicode() < 0x100; });
}

// A packed string field's characters, handed to `use` as Latin-1 or UTF-16.
template <typename F>
auto withChars(const QByteArray& text, qsizetype fields, qsizetype field, F use)
{
    // Field 0 begins at character 0 and each later one at the previous field's end; a non-string
    // field repeats the previous end, so its size is 0.
    const quint32 begin = field == 0 ? 0 : endOf(text, fields, field - 1);
    const qsizetype size = qsizetype(endOf(text, fields, field) - begin);
    const char* chars = text.constData() + charsAt(fields);
    if (text.at(0) & Latin1Flag)
        return use(QLatin1StringView(chars + begin, size));
    // charsAt is even and the block's data is aligned for any scalar.
    return use(QStringView(reinterpret_cast<const char16_t*>(chars) + begin, size));
}

size_t hashText(QStringView text)
{
    return qHash(text, QHashSeed::globalSeed());
}

size_t hashText(QLatin1StringView text)
{
    // The same hash as the UTF-16 form of the text, so a lookup finds either.
    QVarLengthArray<char16_t, 256> wide(text.size());
    std::transform(text.begin(), text.end(), wide.begin(), [](char c) { return char16_t(uchar(c)); });
    return hashText(QStringView(wide.constData(), wide.size()));
}

} // namespace

TMemTable::TMemTable(TFieldDefs fields, QObject* parent)
    : QAbstractListModel(parent)
    , m_fields(std::move(fields))
    , m_buffer(m_fields.size())
{
}

int TMemTable::FieldIndex(const QString& name) const
{
    // Names match without regard to case; the first match wins and -1 means none.
    for (qsizetype i = 0; i < m_fields.size(); ++i)
        if (m_fields[i].Name.compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

int TMemTable::fieldOrThrow(const QString& name) const
{
    const int field = FieldIndex(name);
    if (field < 0)
        throw telvora::Error(QStringLiteral("Field '%1' not found.").arg(name));
    return field;
}

TMemTable::TPacked TMemTable::pack(const TRow& row)
{
    const qsizetype fields = row.size();
    // First pass: tag each field, total the string length and find whether the whole row can be
    // Latin-1; one character at or above 0x100 makes every string of the row UTF-16.
    QVarLengthArray<TTag, 16> tags(fields);
    bool latin1 = true;
    qsizetype length = 0;
    bool other = false;
    for (qsizetype i = 0; i < fields; ++i) {
        const QVariant& v = row[i];
        if (!v.isValid()) {
            tags[i] = Invalid;
        } else if (v.typeId() == QMetaType::QString) {
            const QString& s = *static_cast<const QString*>(v.constData());
            tags[i] = s.isNull() ? NullString : String;
            length += s.size();
            latin1 = latin1 && isLatin1(s);
        } else {
            tags[i] = OtherValue;
            other = true;
        }
    }
    const qsizetype unit = latin1 ? 1 : qsizetype(sizeof(char16_t));
    TPacked packed;
    packed.Text = QByteArray(charsAt(fields) + length * unit, Qt::Uninitialized);
    char* out = packed.Text.data();
    // Zeroes the flag, tags, padding and end offsets before they are filled, so the padding byte
    // has a set value.
    std::memset(out, 0, charsAt(fields));
    out[0] = latin1 ? Latin1Flag : 0;
    char* chars = out + charsAt(fields);
    quint32 end = 0;
    for (qsizetype i = 0; i < fields; ++i) {
        out[tagsAt() + i] = char(tags[i]);
        if (tags[i] == String) {
            const QString& s = *static_cast<const QString*>(row[i].constData());
            if (latin1)
                std::transform(s.cbegin(), s.cend(), chars + end, [](QChar c) { return char(uchar(c.unicode())); });
            else
                std::memcpy(chars + end * unit, s.constData(), size_t(s.size()) * unit);
            end += quint32(s.size());
        }
        // An end is written for every field, strings or not, which withChars relies on.
        qToUnaligned(end, out + endsAt(fields) + i * qsizetype(sizeof(quint32)));
    }
    // Non-string values go into Other at their own field index; a row of only strings and invalid
    // values carries no Other.
    if (other) {
        packed.Other.resize(fields);
        for (qsizetype i = 0; i < fields; ++i)
            if (tags[i] == OtherValue)
                packed.Other[i] = row[i];
    }
    return packed;
}

QVariant TMemTable::unpack(const TPacked& row, int field) const
{
    switch (TTag(row.Text.at(tagsAt() + field))) {
    case Invalid:
        return {};
    case NullString:
        return QString();
    case String:
        return withChars(row.Text, m_fields.size(), field, [](auto chars) { return QVariant(chars.toString()); });
    case OtherValue:
        break;
    }
    return row.Other.value(field);
}

TMemTable::TRow TMemTable::unpackRow(const TPacked& row) const
{
    TRow out(m_fields.size());
    for (qsizetype i = 0; i < out.size(); ++i)
        out[i] = unpack(row, int(i));
    return out;
}

bool TMemTable::equals(const TPacked& row, int field, const QVariant& value) const
{
    const TTag tag = TTag(row.Text.at(tagsAt() + field));
    if (tag == OtherValue)
        return row.Other.value(field) == value;
    // Compares a packed string against a QString without building a QString from the row; sizes
    // are checked first.
    if (tag == String && value.typeId() == QMetaType::QString) {
        const QString& s = *static_cast<const QString*>(value.constData());
        return withChars(row.Text, m_fields.size(), field,
                         [&s](auto chars) { return chars.size() == s.size() && chars.compare(QStringView(s)) == 0; });
    }
    return unpack(row, field) == value;
}

// Lookup and index must hash alike: values hash by their toString form, so a packed string and a
// QVariant holding the same text land in one bucket. Equal hashes are only candidates, which
// IndexOf checks with equals.
size_t TMemTable::textHash(const QVariant& value)
{
    return hashText(QStringView(value.toString()));
}

size_t TMemTable::textHash(const TPacked& row, int field) const
{
    switch (TTag(row.Text.at(tagsAt() + field))) {
    case Invalid:
    case NullString:
        return hashText(QStringView());
    case String:
        return withChars(row.Text, m_fields.size(), field, [](auto chars) { return hashText(chars); });
    case OtherValue:
        break;
    }
    return textHash(row.Other.value(field));
}

void TMemTable::setCurrent(int row)
{
    m_recNo = row;
    m_buffer = row >= 0 ? unpackRow(m_rows[row]) : TRow(m_fields.size());
    emit currentChanged(row);
}

void TMemTable::SetRecNo(int row)
{
    // A pending edit or insert is posted first, even when `row` is then out of range and the
    // cursor stays.
    if (m_state != TState::Browse)
        Post();
    if (row < 0 || row >= m_rows.size())
        return;
    setCurrent(row);
}

bool TMemTable::Locate(const QString& fieldName, const QVariant& value)
{
    const int row = IndexOf(fieldName, value);
    if (row < 0)
        return false;
    if (m_state != TState::Browse)
        Post();
    setCurrent(row);
    return true;
}

int TMemTable::IndexOf(const QString& fieldName, const QVariant& value) const
{
    const int field = fieldOrThrow(fieldName);
    const TIndex& index = indexOf(field);
    const auto bucket = index.constFind(textHash(value));
    if (bucket == index.cend())
        return -1;
    // Buckets hold row numbers in ascending order, so the lowest-numbered matching row is
    // returned.
    for (const int row : *bucket)
        if (equals(m_rows[row], field, value))
            return row;
    return -1;
}

// Builds a field's index on first use by walking the rows in order, which leaves each bucket
// ascending; this modifies m_indexes from a const method.
TMemTable::TIndex& TMemTable::indexOf(int field) const
{
    const auto found = m_indexes.find(field);
    if (found != m_indexes.end())
        return *found;
    TIndex& index = m_indexes[field];
    index.reserve(m_rows.size());
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        index[textHash(m_rows[i], field)].append(int(i));
    return index;
}

void TMemTable::indexAdd(TIndex& index, size_t hash, int row)
{
    QVarLengthArray<int, 1>& rows = index[hash];
    // Inserted at its sorted place, keeping the bucket ascending for IndexOf.
    rows.insert(std::lower_bound(rows.begin(), rows.end(), row), row);
}

void TMemTable::indexRemove(TIndex& index, size_t hash, int row)
{
    const auto bucket = index.find(hash);
    if (bucket == index.end())
        return;
    bucket->removeOne(row);
    if (bucket->isEmpty())
        index.erase(bucket);
}

QVariant TMemTable::FieldByName(const QString& name) const
{
    return m_buffer[fieldOrThrow(name)];
}

void TMemTable::SetFieldByName(const QString& name, const QVariant& value)
{
    const int field = fieldOrThrow(name);
    // Writing a field in Browse starts an edit of the current row, which throws on an empty table.
    if (m_state == TState::Browse)
        Edit();
    m_buffer[field] = value;
}

QVariant TMemTable::Value(int row, const QString& fieldName) const
{
    const int field = fieldOrThrow(fieldName);
    if (row < 0 || row >= m_rows.size())
        return {};
    return unpack(m_rows[row], field);
}

void TMemTable::Append()
{
    if (m_state != TState::Browse)
        Post();
    // The new row's values start invalid; it joins the table only on Post.
    m_buffer = TRow(m_fields.size());
    m_state = TState::Insert;
}

void TMemTable::Edit()
{
    if (m_state != TState::Browse)
        return;
    if (m_recNo < 0)
        throw telvora::Error(QStringLiteral("Cannot edit: the table is empty."));
    m_state = TState::Edit;
}

void TMemTable::Post()
{
    if (m_state == TState::Insert) {
        const int row = int(m_rows.size());
        beginInsertRows({}, row, row);
        m_rows.append(pack(m_buffer));
        for (auto it = m_indexes.begin(); it != m_indexes.end(); ++it)
            indexAdd(*it, textHash(m_buffer[it.key()]), row);
        // State is Browse before endInsertRows, so a view reacting to the insert sees no pending
        // edit.
        m_state = TState::Browse;
        endInsertRows();
        setCurrent(row);
    } else if (m_state == TState::Edit) {
        for (auto it = m_indexes.begin(); it != m_indexes.end(); ++it) {
            // The old hash is read from the packed row before it is overwritten below; a field
            // whose hash does not change keeps its bucket entry.
            const size_t before = textHash(m_rows[m_recNo], it.key());
            const size_t after = textHash(m_buffer[it.key()]);
            if (before != after) {
                indexRemove(*it, before, m_recNo);
                indexAdd(*it, after, m_recNo);
            }
        }
        m_rows[m_recNo] = pack(m_buffer);
        m_state = TState::Browse;
        const QModelIndex at = index(m_recNo);
        emit dataChanged(at, at);
    }
}

void TMemTable::Cancel()
{
    if (m_state == TState::Browse)
        return;
    m_state = TState::Browse;
    m_buffer = m_recNo >= 0 ? unpackRow(m_rows[m_recNo]) : TRow(m_fields.size());
}

int TMemTable::RemoveWhere(const QString& fieldName, const QVariant& value)
{
    const int field = fieldOrThrow(fieldName);
    if (m_state != TState::Browse)
        Post();
    int removed = 0;
    int current = m_recNo;
    // Runs from the last row so removeAt does not shift rows not yet checked. With the cursor on
    // row 5 and rows 7 and 2 matching, row 7 leaves it at 5 and row 2 moves it to 4; removing the
    // current row leaves none current.
    for (int row = int(m_rows.size()) - 1; row >= 0; --row) {
        if (!equals(m_rows[row], field, value))
            continue;
        beginRemoveRows({}, row, row);
        m_rows.removeAt(row);
        endRemoveRows();
        ++removed;
        if (current == row)
            current = -1;
        else if (current > row)
            --current;
    }
    // Row numbers after the removed rows have moved: the indexes are built again on their next use.
    if (removed > 0)
        m_indexes.clear();
    // setCurrent, and its signal, run only when the cursor row number changed.
    if (removed > 0 && current != m_recNo)
        setCurrent(current);
    return removed;
}

int TMemTable::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant TMemTable::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size() || m_fields.isEmpty())
        return {};
    const TPacked& row = m_rows[index.row()];
    if (role == Qt::DisplayRole)
        return unpack(row, 0);
    if (role == Qt::AccessibleTextRole)
        return m_accessibleText ? QVariant(m_accessibleText(index.row())) : QVariant();
    // Role Qt::UserRole + 1 + i reads field i: Qt::UserRole + 3 reads field 2.
    const int field = role - Qt::UserRole - 1;
    if (field >= 0 && field < m_fields.size())
        return unpack(row, field);
    return {};
}

QHash<int, QByteArray> TMemTable::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    for (qsizetype i = 0; i < m_fields.size(); ++i)
        names.insert(FieldRole(int(i)), m_fields[i].Name.toUtf8());
    return names;
}
