#include "core/HeapTrim.h"

#include "support/DrivenTimer.h"

#include <gtest/gtest.h>

// One trim after a burst has passed; none for a trickle, none while the burst
// goes on, and no timer left running at rest.
TEST(HeapTrim, trimsOnceAfterABurstAndRestsWithoutATimer)
{
    telvora::test::DrivenClock clock;
    QObject owner;
    THeapTrim trim(&owner);
    trim.SetTimerFactory(clock.factory());
    int trims = 0;
    trim.Trim = [&trims] { ++trims; };

    for (int i = 0; i < THeapTrim::BurstMessages - 1; ++i)
        trim.Note();
    EXPECT_EQ(clock.activeCount(), 0) << "a trickle starts nothing";
    trim.Note();
    EXPECT_EQ(clock.activeCount(), 1);
    for (int step = 0; step < 5; ++step) { // still arriving at every look
        trim.Note();
        clock.advance(THeapTrim::QuietMs);
    }
    EXPECT_EQ(trims, 0);
    clock.advance(THeapTrim::QuietMs); // a quiet stretch
    EXPECT_EQ(trims, 1);
    EXPECT_EQ(clock.activeCount(), 0);
    clock.advance(10 * THeapTrim::QuietMs);
    EXPECT_EQ(trims, 1);

    // The count starts again after a trim: the next burst gets its own.
    for (int i = 0; i < THeapTrim::BurstMessages - 1; ++i)
        trim.Note();
    EXPECT_EQ(clock.activeCount(), 0);
    trim.Note();
    clock.advance(THeapTrim::QuietMs);
    EXPECT_EQ(trims, 2);
    EXPECT_EQ(trim.Trims(), 2);
}
