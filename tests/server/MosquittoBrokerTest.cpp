/*
 * Checks the test broker helper: a started broker gets a nonzero port that accepts connections,
 * stop() closes it, restart() opens the same port again, and a config line the broker rejects
 * makes start() fail with an error text instead of blocking.
 */
#include "support/MosquittoBroker.h"

#include <gtest/gtest.h>

using telvora::test::MosquittoBroker;

TEST(MosquittoBroker, acceptsConnectionsAndKeepsItsPortAcrossRestart)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.errorString().toStdString();
    const quint16 port = broker.port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(MosquittoBroker::accepts(port));

    broker.stop();
    EXPECT_FALSE(broker.isRunning());
    EXPECT_FALSE(MosquittoBroker::accepts(port));

    ASSERT_TRUE(broker.restart()) << broker.errorString().toStdString();
    EXPECT_EQ(broker.port(), port);
    EXPECT_TRUE(MosquittoBroker::accepts(port));
}

TEST(MosquittoBroker, reportsABrokenConfigInsteadOfHanging)
{
    MosquittoBroker::Options options;
    // A directive the broker cannot parse, so its process cannot start.
    options.extraConfig << QStringLiteral("no_such_option 1");
    MosquittoBroker broker(options);
    EXPECT_FALSE(broker.start());
    EXPECT_FALSE(broker.isRunning());
    EXPECT_FALSE(broker.errorString().isEmpty());
}
