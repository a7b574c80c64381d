/*
 * Decides what posting an account record does to its stored password, holds that decision until
 * the row is written, and then hands it to the credential store. The key passphrase follows the
 * same path. The usual order is Decide, then Saving, then Saved; Dropped ends a save that was
 * never written, and Removed clears both secrets of a deleted account. PasswordStored and
 * KeyPassphrase answer from in-run maps when they can; otherwise they read the store, and its
 * callbacks fill those maps. MoveLegacyPasswords writes old column values to the store and clears
 * the column only after a write succeeds. Secret strings are zero-filled before they are let go.
 */
#include "core/AccountCredentials.h"

#include "core/CoreFunctions.h"
#include "base/Error.h"
#include "store/LegacyPasswords.h"
#include "store/SqlGateway.h"

#include <QList>

namespace {

// Units that typed text hardly holds: U+E000..U+FFFF and surrogates without their partner.
int oddUnits(const QString& s)
{
    int n = 0;
    // A well-formed surrogate pair is stepped over as a whole, so only lone surrogates and units
    // from U+E000 up count. For example, "a" followed by U+E001 gives 1, a paired emoji gives 0,
    // and a lone high surrogate gives 1.
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < s.size() && QChar::isLowSurrogate(s[i + 1].unicode()))
            ++i;
        else if (c >= 0xE000 || QChar::isSurrogate(c))
            ++n;
    }
    return n;
}

int beyondBmp(const QString& s)
{
    int n = 0;
    // Stopping at i + 1 < size means the last unit never starts a pair. "a" plus one emoji gives
    // 1; a lone high surrogate at the end gives 0.
    for (qsizetype i = 0; i + 1 < s.size(); ++i)
        if (s[i].isHighSurrogate() && s[i + 1].isLowSurrogate())
            ++n, ++i;
    return n;
}

bool hasControl(const QString& s)
{
    for (const QChar c : s)
        if (c.category() == QChar::Other_Control)
            return true;
    return false;
}

void wipe(QString& secret)
{
    // The characters are overwritten with zeros before the string is emptied.
    secret.fill(QLatin1Char('\0'));
    secret.clear();
}

} // namespace

bool LooksScrambled(const QString& value)
{
    if (value.isEmpty())
        return false;
    // The control check comes first, so a value whose descramble holds a control character counts
    // as clear text however many odd units it has.
    const QString plain = EnDeCrypt(value);
    if (hasControl(plain))
        return false;
    const int odd = oddUnits(value);
    const int plainOdd = oddUnits(plain);
    // For example, a value of two units at U+E001 and U+E002 has odd = 2; if its descramble has
    // none, then 2 > 0 and the value is a scramble. Only on a tie do the counts of pairs decide.
    if (odd != plainOdd)
        return odd > plainOdd;
    return beyondBmp(plain) > beyondBmp(value);
}

QString LegacyPassword(const QString& value)
{
    return LooksScrambled(value) ? EnDeCrypt(value) : value;
}

TAccountCredentials::TAccountCredentials(telvora::SqlGateway gateway, THooks hooks)
    : m_gateway(std::move(gateway))
    , m_hooks(std::move(hooks))
    , m_store(std::make_unique<telvora::CredentialStore>())
{
}

TAccountCredentials::~TAccountCredentials()
{
    // The store is released before the secrets are wiped; its callbacks capture this and use the
    // maps wiped below.
    m_store.reset();
    drop();
    if (m_pendingPassphrase)
        wipe(m_pendingPassphrase->Password);
    for (auto& [id, passphrase] : m_passphrases)
        wipe(passphrase);
}

QString TAccountCredentials::Placeholder()
{
    return QStringLiteral("{credential-store}");
}

void TAccountCredentials::SetStore(std::unique_ptr<telvora::CredentialStore> store)
{
    // A null store is ignored, and the current one stays.
    if (!store)
        return;
    m_store = std::move(store);
    m_reading.clear(); // the old store's reads end unanswered
    m_passwordStored.clear(); // what the old store held says nothing about the new one
}

void TAccountCredentials::drop()
{
    if (m_pending)
        wipe(m_pending->Password);
    m_pending.reset();
}

PendingCredential TAccountCredentials::Decide(const QString& accountId, const QString& field, const QVariant& loaded)
{
    using TAction = PendingCredential::TAction;
    // The untouched placeholder yields Keep with an empty password.
    if (field == Placeholder())
        return {accountId, TAction::Keep, {}};
    // A non-null loaded value repeated unchanged is a legacy column value. An empty column loaded
    // and left empty gives "" == "", so LegacyPassword returns empty and the result is Keep, not
    // Remove.
    if (!loaded.isNull() && field == loaded.toString()) {
        // The row as an earlier version left it, not moved at start-up yet: moved with this post.
        const QString password = LegacyPassword(field);
        return {accountId, password.isEmpty() ? TAction::Keep : TAction::Set, password};
    }
    // Reached for a new row (loaded is null) or for edited text. For example, "x" gives Set "x",
    // and "" gives Remove.
    return {accountId, field.isEmpty() ? TAction::Remove : TAction::Set, field};
}

void TAccountCredentials::Saving(PendingCredential change)
{
    // A Keep replaces a pending change only when that change belongs to another account. A Set
    // kept from a failed post of the same account therefore survives the retry, whose field now
    // shows the placeholder.
    if (change.Action == PendingCredential::TAction::Keep) {
        // A password typed for this record before a failed post is still pending.
        if (!m_pending || m_pending->AccountId != change.AccountId) {
            drop();
            m_pending = std::move(change);
        }
        return;
    }
    // A Set or Remove always replaces whatever was pending, after wiping its password.
    drop();
    m_pending = std::move(change);
}

// Hands a change decided at the post to the store under `key`; a removal that
// fails is logged, a value not saved is told (`%1` the host, `%2` the reason).
void TAccountCredentials::handOver(const QString& key, const PendingCredential& change, const QString& host,
                                   const QString& notRemoved, const QString& notSaved)
{
    const bool remove = change.Action == PendingCredential::TAction::Remove;
    // PassphraseKey appends a non-empty suffix, so only the password's own key equals the account
    // id.
    const bool password = key == change.AccountId;
    auto done = [this, hooks = m_hooks, id = change.AccountId, host, remove, password, notRemoved,
                 notSaved](bool ok, const QString& error) {
        // A refused write leaves nothing the box may call stored; a refused
        // removal leaves the store to say.
        if (password) {
            // Cache outcomes: a successful write gives true, a successful removal gives false, and
            // a refused write gives false. A refused removal erases the entry, so the next
            // PasswordStored reads the store again.
            if (ok || !remove)
                m_passwordStored[id] = ok && !remove;
            else
                m_passwordStored.erase(id);
        }
        if (!ok) {
            if (remove)
                hooks.Log(NowStr() + QStringLiteral(": ") + notRemoved.arg(host, error));
            else
                hooks.Tell(notSaved.arg(host, error));
        }
        // Done runs for every hand-over, password or passphrase, whether it succeeded or not.
        hooks.Done(id, ok);
    };
    if (remove)
        m_store->Remove(key, done);
    else
        m_store->Write(key, change.Password, done);
}

void TAccountCredentials::Saved(const QString& accountId, const QString& host)
{
    // The passphrase is taken out of the member before it is handed over. One pending for a
    // different account is not sent and is only wiped.
    if (m_pendingPassphrase) {
        PendingCredential passphrase = std::move(*m_pendingPassphrase);
        m_pendingPassphrase.reset();
        if (passphrase.AccountId == accountId)
            handOver(PassphraseKey(passphrase.AccountId), passphrase, host,
                     QStringLiteral("The stored key passphrase of the account %1 could not be removed: %2."),
                     QStringLiteral("The key passphrase of the account %1 was not saved: %2. It is used until the "
                                    "program ends."));
        wipe(passphrase.Password);
    }
    if (!m_pending)
        return;
    PendingCredential pending = std::move(*m_pending);
    m_pending.reset();
    // Keep sends nothing to the store, and Done does not run for it.
    if (pending.Action == PendingCredential::TAction::Keep)
        return;
    handOver(pending.AccountId, pending, host,
             QStringLiteral("The stored password of the account %1 could not be removed: %2."),
             QStringLiteral("The password of the account %1 was not saved: %2. "
                            "The account itself was saved without a password."));
    // The local copy is wiped once it has been handed over.
    wipe(pending.Password);
}

void TAccountCredentials::Removed(const QString& accountId)
{
    // A deleted account leaves no secret behind.
    const QString id = accountId;
    // The cached passphrase goes first, so a later KeyPassphrase reads the store, which is being
    // told to remove it.
    if (const auto it = m_passphrases.find(id); it != m_passphrases.end()) {
        wipe(it->second);
        m_passphrases.erase(it);
    }
    // Both keys are removed whether or not anything was stored. Only the password's removal
    // reports Done, so each delete reports once.
    m_store->Remove(PassphraseKey(id), [hooks = m_hooks](bool ok, const QString& error) {
        if (!ok)
            hooks.Log(NowStr() + QStringLiteral(": The stored key passphrase of a deleted account could not be removed: ") +
                      error + QLatin1Char('.'));
    });
    m_passwordStored.erase(id);
    m_store->Remove(id, [hooks = m_hooks, id](bool ok, const QString& error) {
        if (!ok)
            hooks.Log(NowStr() + QStringLiteral(": The stored password of a deleted account could not be removed: ") +
                      error + QLatin1Char('.'));
        hooks.Done(id, ok);
    });
}

void TAccountCredentials::PasswordStored(const QString& accountId, std::function<void(bool stored)> answer)
{
    // A known answer runs synchronously, before this call returns. An empty answer is skipped.
    if (const auto it = m_passwordStored.find(accountId); it != m_passwordStored.end()) {
        if (answer)
            answer(it->second);
        return;
    }
    m_store->Read(accountId, [this, accountId, answer = std::move(answer)](bool ok, QString password, const QString&) {
        // A failed read answers false but, as below, is not cached.
        const bool stored = ok && !password.isEmpty();
        wipe(password);
        // Only what the store said: one that could not be reached is asked again next time.
        if (ok && !m_passwordStored.count(accountId))
            m_passwordStored[accountId] = stored;
        if (answer)
            answer(stored);
    });
}

void TAccountCredentials::Dropped()
{
    // Both pending changes are wiped.
    drop();
    // What the box handed over was never saved: the store's passphrase counts again.
    if (m_pendingPassphrase) {
        // SetKeyPassphrase had already put the unsaved value in the cache, so it is erased and the
        // next KeyPassphrase reads the store again.
        if (const auto it = m_passphrases.find(m_pendingPassphrase->AccountId); it != m_passphrases.end()) {
            wipe(it->second);
            m_passphrases.erase(it);
        }
        wipe(m_pendingPassphrase->Password);
        m_pendingPassphrase.reset();
    }
}

QString TAccountCredentials::PassphraseKey(const QString& accountId)
{
    return accountId + QStringLiteral("/client-key-passphrase");
}

void TAccountCredentials::SetKeyPassphrase(PendingCredential change)
{
    // A Keep changes nothing here, so a passphrase pending from an earlier Set or Remove stays
    // pending.
    if (change.Action == PendingCredential::TAction::Keep) {
        wipe(change.Password);
        return;
    }
    if (m_pendingPassphrase)
        wipe(m_pendingPassphrase->Password);
    // operator[] creates the entry if it is missing. After a Remove it stays empty, which
    // KeyPassphrase returns as "none" without reading the store.
    QString& known = m_passphrases[change.AccountId];
    wipe(known);
    if (change.Action == PendingCredential::TAction::Set)
        known = change.Password;
    // This replaces any earlier pending passphrase, whose text was wiped above.
    m_pendingPassphrase = std::move(change);
}

QString TAccountCredentials::KeyPassphrase(const QString& accountId, std::function<void()> known)
{
    // Any cached entry, including an empty one, is returned without a read.
    if (const auto it = m_passphrases.find(accountId); it != m_passphrases.end())
        return it->second;
    // A second call while a read is in flight returns empty, and its `known` is never stored or
    // run; only the first caller is told.
    if (!m_reading.insert(accountId).second)
        return {};
    m_store->Read(PassphraseKey(accountId), [this, accountId, known = std::move(known)](
                                                bool ok, const QString& passphrase, const QString&) {
        m_reading.erase(accountId);
        // The editor may have set or removed it meanwhile: that wins.
        if (m_passphrases.count(accountId))
            return;
        // Nothing found (or no store reached) is not remembered: the next set-up asks again.
        if (!ok || passphrase.isEmpty())
            return;
        m_passphrases[accountId] = passphrase;
        if (known)
            known();
    });
    return {};
}

QString TAccountCredentials::clearColumn(const QString& accountId, const QString& value)
{
    // Only telvora::Error becomes a message; any other exception propagates to the caller.
    try {
        telvora::ClearStoredPassword(m_gateway, accountId, value, Placeholder());
    } catch (const telvora::Error& error) {
        return error.message();
    }
    return {};
}

void TAccountCredentials::MoveLegacyPasswords()
{
    const QList<telvora::StoredPassword> rows =
        telvora::StoredPasswords(m_gateway, Placeholder());
    const auto notMoved = [log = m_hooks.Log](const QString& host, const QString& why) {
        log(NowStr() + QStringLiteral(": The password of the account %1 could not be moved to the credential store: "
                                      "%2. It stays in the database until the next start.")
                           .arg(host, why));
    };
    for (const telvora::StoredPassword& row : rows) {
        // An empty value is not written to the store; its column is just set to the placeholder.
        if (row.Value.isEmpty()) {
            // Nothing to move.
            const QString error = clearColumn(row.Id, row.Value);
            if (!error.isEmpty())
                notMoved(row.Host, error);
            continue;
        }
        // The column is cleared only once the store holds the password, and only
        // while it still holds what was read here: an edit in between wins.
        m_store->Write(row.Id, LegacyPassword(row.Value), [this, row, notMoved](bool ok, const QString& error) {
            // A successful write marks the account as having a password, even if clearing the
            // column then fails.
            if (ok)
                m_passwordStored[row.Id] = true;
            // A failed write and a failed clearing both end in the same "could not be moved" log
            // line.
            const QString why = ok ? clearColumn(row.Id, row.Value) : error;
            if (!why.isEmpty())
                notMoved(row.Host, why);
        });
    }
}
