#pragma once

#include <QByteArray>

#include <memory>

// A listening TCP socket on 127.0.0.1 for the link's tests, driven from the
// test thread. The link connects through the listen backlog, so the test can
// call Initialize first and accept afterwards. Everything closes on destruction.
class LoopbackServer {
public:
    // One accepted connection, seen from the server side.
    class Peer {
    public:
        explicit Peer(int fd) : m_fd(fd) {}
        ~Peer();
        Peer(const Peer&) = delete;
        Peer& operator=(const Peer&) = delete;

        bool send(const QByteArray& bytes);
        // Reads exactly n bytes or fewer when the time runs out or the link closes.
        QByteArray read(qsizetype n, int timeoutMs = 5000);
        // True when the other side closed within the time.
        bool waitForEof(int timeoutMs = 5000);
        // Closes with a reset instead of an orderly close.
        void abort();
        void close();

    private:
        int m_fd = -1;
    };

    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return m_port; }
    // The next connection, or nullptr when none arrives within the time.
    std::unique_ptr<Peer> accept(int timeoutMs = 5000);

    // A port on 127.0.0.1 where nobody listens (bound and released again).
    static int unusedPort();

private:
    int m_fd = -1;
    int m_port = 0;
};

// A listener on 127.0.0.2 that never answers a connect, like a host behind a
// firewall that drops packets: its accept queue (one place) is held full by a
// connection of its own, and the kernel drops connection requests to a full
// queue instead of refusing them. The tests check that it really stays silent.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_filler = -1;
    int m_port = 0;
};
