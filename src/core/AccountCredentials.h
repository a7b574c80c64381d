#pragma once

#include "core/CredentialStore.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

class TTableCursor;

// Whether a value found in the `password` column is the old scramble
// (EnDeCrypt) of a password rather than the password in clear text, which an
// earlier version also left there (posting without retyping scrambled twice).
//
// The scramble complements every UTF-16 code unit, so typed text (below U+E000)
// becomes units in U+E000..U+FFFF, and the reverse. The value is taken for a
// scramble when it has more such units (and more unpaired surrogates, which no
// text holds) than its descramble has, and the descramble holds no control
// character. On a tie the side with more characters beyond U+FFFF (emoji) is
// the clear one: an emoji scrambles to a pair of units in U+2000..U+27FF.
// Empty is not a scramble.
//
// Limits: a password made only of units in U+2000..U+DFFF (e.g. only CJK) and
// its scramble look alike and count as clear text; a clear password made
// mostly of units from U+E000 up (private use, full-width forms) counts as a
// scramble; one holding control characters never does.
bool LooksScrambled(const QString& value);
// The password a value of the `password` column stands for: descrambled when it
// looks scrambled, as it is otherwise.
QString LegacyPassword(const QString& value);

// What posting the account record does to the account's stored password.
struct PendingCredential {
    enum class TAction {
        Keep,   // the field was left as loaded: the stored password stays
        Set,    // the user typed a password (or a legacy value moves)
        Remove, // the user emptied the field
    };
    QString AccountId;
    TAction Action = TAction::Keep;
    QString Password; // for Set only
};

// The password bookkeeping of the account cursor: the `password` field and
// column hold Placeholder(), the password itself lives in the credential store
// under the account id. The core forwards the cursor's reactions here.
//
// The editor's password box edits the field like any field, masked, and never
// shows it in clear. Typing replaces the field's text; after the post the typed
// text goes to the store and the field is the placeholder again. A field left
// as loaded leaves the stored password untouched; a field emptied by the user
// removes it. When no store is reachable the user is told plainly and nothing
// is stored.
class TAccountCredentials {
public:
    struct THooks {
        std::function<void(const QString& line)> Log;                // one finished log line
        std::function<void(const QString& text)> Tell;               // a plain sentence for the user
        std::function<void(const QString& accountId, bool ok)> Done; // a job after a post or delete ended
    };

    TAccountCredentials(TTableCursor& servers, THooks hooks);
    ~TAccountCredentials();
    TAccountCredentials(const TAccountCredentials&) = delete;
    TAccountCredentials& operator=(const TAccountCredentials&) = delete;

    // What the `password` column and field hold instead of a password.
    static QString Placeholder();

    telvora::CredentialStore& Store() { return *m_store; }
    // Replaces the store (tests); jobs still running in the old one end unanswered.
    void SetStore(std::unique_ptr<telvora::CredentialStore> store);

    // Reactions of the account cursor.
    // Decides what the post does to the stored password; the field goes back to the placeholder.
    void BeforePost(TTableCursor& Sender);
    // Hands the decision to the store.
    void AfterPost(TTableCursor& Sender);
    void BeforeDelete(TTableCursor& Sender);
    // The account being deleted, between BeforeDelete and AfterDelete.
    const QString& DeletingId() const { return m_deletingId; }
    // Removes the deleted account's stored password.
    void AfterDelete();
    // The pending insert or edit was dropped: so is a password typed into it.
    void AfterCancel();

    // The client key's passphrase lives in the same store as the password,
    // under a key of its own derived from the account id; never in the database.
    static QString PassphraseKey(const QString& accountId);
    // The editor's passphrase box, handed over before the account is posted
    // (Set or Remove; Keep changes nothing). The client the post sets up uses
    // it at once; the store gets it after the post; a cancel drops it.
    void SetKeyPassphrase(PendingCredential change);
    // The account's passphrase as far as known now (empty: none). Unknown yet,
    // it is read from the store, and `known` runs once a passphrase has come
    // (not when the store holds none or cannot be reached).
    QString KeyPassphrase(const QString& accountId, std::function<void()> known);

    // Start-up step: every column value that is not the placeholder (left by an
    // earlier version) is written to the store (see LegacyPassword); once the
    // store has it, the column becomes the placeholder. Returns before the store
    // answers. A value the store refuses stays in the column for the next start.
    // Safe to run again. Raises telvora::Error when the rows cannot be read.
    void MoveLegacyPasswords();

private:
    void drop();
    void handOver(const QString& key, const PendingCredential& change, const QString& host,
                  const QString& notRemoved, const QString& notSaved);
    // Sets the column of the account to the placeholder while it still holds
    // `value`; the database's error text, empty on success.
    QString clearColumn(const QString& accountId, const QString& value);

    TTableCursor& m_servers;
    THooks m_hooks;
    // Decided at BeforePost, handed to the store at AfterPost. A failed post
    // keeps it for the retry, whose field is the placeholder by then.
    std::optional<PendingCredential> m_pending;
    // The passphrase box's change, from the editor's save to the post.
    std::optional<PendingCredential> m_pendingPassphrase;
    // Passphrases read or set in this run, by account id (empty: none stored),
    // and the accounts whose passphrase is being read.
    std::map<QString, QString> m_passphrases;
    std::set<QString> m_reading;
    QString m_deletingId;
    // Last, so it goes first: its jobs, and the callbacks that use the members
    // above, end with it.
    std::unique_ptr<telvora::CredentialStore> m_store;
};
