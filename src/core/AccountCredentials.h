#pragma once

#include "core/CredentialStore.h"
#include "store/SqlGateway.h"

#include <QString>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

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

// The password bookkeeping of the accounts: the `password` column holds
// Placeholder(), the password itself lives in the credential store under the
// account id. The accounts service (telvora::Accounts) drives it: what a save
// does to the password is decided before the row is written (Saving), handed
// to the store after it (Saved); a removal clears the account's secrets.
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

    // Works on the accounts table of the gateway's database (the legacy passwords).
    TAccountCredentials(telvora::SqlGateway gateway, THooks hooks);
    ~TAccountCredentials();
    TAccountCredentials(const TAccountCredentials&) = delete;
    TAccountCredentials& operator=(const TAccountCredentials&) = delete;

    // What the `password` column and field hold instead of a password.
    static QString Placeholder();

    telvora::CredentialStore& Store() { return *m_store; }
    // Replaces the store (tests); jobs still running in the old one end unanswered.
    void SetStore(std::unique_ptr<telvora::CredentialStore> store);

    // What posting a `password` value does to the stored password: the
    // placeholder keeps it, a value the row was loaded with (`loaded`, null for
    // a new row) is a password an earlier version left there and moves, other
    // text is set, empty text removes it.
    static PendingCredential Decide(const QString& accountId, const QString& field, const QVariant& loaded);
    // The decision for the save about to be written. A Keep leaves a password
    // typed for this account before a failed save pending for the retry.
    void Saving(PendingCredential change);
    // The row is written: the decisions (and the passphrase box's) go to the store.
    void Saved(const QString& accountId, const QString& host);
    // The account's row is gone: its stored password and passphrase go too.
    void Removed(const QString& accountId);
    // The pending save was dropped: so are a password and passphrase typed for it.
    void Dropped();

    // Whether the store holds a password for the account, for the password
    // box: known from this run's writes and removals, else asked of the store
    // (`answer` runs later then; a store that cannot be reached answers false).
    // A write the store refused counts as none stored.
    void PasswordStored(const QString& accountId, std::function<void(bool stored)> answer);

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

    telvora::SqlGateway m_gateway;
    THooks m_hooks;
    // Decided before the write, handed to the store after it. A failed write
    // keeps it for the retry, whose field is the placeholder by then.
    std::optional<PendingCredential> m_pending;
    // The passphrase box's change, from the editor's save to the post.
    std::optional<PendingCredential> m_pendingPassphrase;
    // Passphrases read or set in this run, by account id (empty: none stored),
    // and the accounts whose passphrase is being read.
    std::map<QString, QString> m_passphrases;
    std::set<QString> m_reading;
    // Accounts whose stored password is known in this run: true stored, false none.
    std::map<QString, bool> m_passwordStored;
    // Last, so it goes first: its jobs, and the callbacks that use the members
    // above, end with it.
    std::unique_ptr<telvora::CredentialStore> m_store;
};
