#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>

#include <utility>

// An insertion-ordered list of (key, object) pairs. Keys are compared without
// regard to letter case and are unique; a lookup is a hash probe on the folded
// key, since a server decides how many chats there are. The registry never owns
// its objects: it holds guarded pointers, so an entry whose object was destroyed
// elsewhere reads as null instead of dangling.
template <typename T>
class TRegistry {
public:
    using Entry = std::pair<QString, QPointer<T>>;

    // Adds the pair at the end; a key already present keeps its place and takes the new object.
    void Add(const QString& key, T* object)
    {
        const int i = IndexOf(key);
        if (i >= 0) {
            m_entries[i].second = object;
            return;
        }
        m_index.insert(key.toCaseFolded(), int(m_entries.size()));
        m_entries.append({key, object});
    }
    // The object under `key`, or null when the key is not present.
    T* Find(const QString& key) const
    {
        const int i = IndexOf(key);
        return i >= 0 ? m_entries[i].second.data() : nullptr;
    }
    int IndexOf(const QString& key) const { return m_index.value(key.toCaseFolded(), -1); }
    // Removes the entry; the object itself is left alone.
    bool Remove(const QString& key)
    {
        const int i = IndexOf(key);
        if (i < 0)
            return false;
        m_index.remove(key.toCaseFolded());
        m_entries.removeAt(i);
        for (qsizetype j = i; j < m_entries.size(); ++j)
            m_index[m_entries[j].first.toCaseFolded()] = int(j);
        return true;
    }
    int Count() const { return int(m_entries.size()); }
    const QString& Key(int i) const { return m_entries[i].first; }
    T* Object(int i) const { return m_entries[i].second.data(); }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }

private:
    QList<Entry> m_entries;
    QHash<QString, int> m_index; // folded key -> position in m_entries
};
