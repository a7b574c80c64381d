#pragma once

#include <QDateTime>
#include <QtGlobal>

#include <memory>
#include <vector>

namespace telvora {

// The common shape of the packet and message stores: an ordered list of owned
// records keyed by a 16-bit message id, searched linearly. The list may hold an
// id twice; the client keeps that from happening, the store does not.
template <class TRecord>
class RecordStore {
public:
    RecordStore()
        : Stamp(QDateTime::currentDateTime())
    {
    }
    virtual ~RecordStore() = default;
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    int Count() const { return int(List.size()); }

    // The record at `Index`, or null when the index is out of range.
    TRecord* GetItem(int Index) const
    {
        return inRange(Index) ? List[size_t(Index)].get() : nullptr;
    }

    // Puts `Value` into slot `Index` and hands back what the slot held, which
    // the caller then owns. Out of range nothing changes and `Value` comes back.
    std::unique_ptr<TRecord> SetItem(int Index, std::unique_ptr<TRecord> Value)
    {
        if (!inRange(Index))
            return Value;
        std::swap(List[size_t(Index)], Value);
        return Value;
    }

    void Clear() { List.clear(); }

    // Replaces the content by deep copies of `From`'s records, in its order.
    void Assign(const RecordStore& From)
    {
        if (&From == this)
            return;
        Clear();
        List.reserve(From.List.size());
        for (const auto& record : From.List) {
            auto copy = std::make_unique<TRecord>();
            copy->Assign(*record);
            List.push_back(std::move(copy));
        }
    }

    // Takes the first occurrence of `Record` out of the list without freeing
    // it: the caller owns it from now on. Null when it is not in the list.
    [[nodiscard]] std::unique_ptr<TRecord> Remove(TRecord* Record)
    {
        for (auto it = List.begin(); it != List.end(); ++it) {
            if (it->get() == Record) {
                std::unique_ptr<TRecord> taken = std::move(*it);
                List.erase(it);
                return taken;
            }
        }
        return nullptr;
    }

    // The entries in insertion order; the store owns them.
    std::vector<std::unique_ptr<TRecord>> List;
    QDateTime Stamp;

protected:
    // Searches from the first entry.
    TRecord* find(quint16 anID) const
    {
        for (const auto& record : List)
            if (record->ID == anID)
                return record.get();
        return nullptr;
    }

    // Searches from the last entry and frees the first match.
    void erase(quint16 anID)
    {
        for (auto it = List.rbegin(); it != List.rend(); ++it) {
            if ((*it)->ID == anID) {
                List.erase(std::next(it).base());
                return;
            }
        }
    }

    TRecord* append(std::unique_ptr<TRecord> record)
    {
        List.push_back(std::move(record));
        return List.back().get();
    }

private:
    bool inRange(int Index) const { return Index >= 0 && size_t(Index) < List.size(); }
};

} // namespace telvora
