#pragma once

#include "store/TelvoraDatabase.h"
#include "support/TempHome.h"

// Every start-up step of the program's database, in order.
inline void startUp(TTelvoraDatabase& db)
{
    db.CreateDB();
    db.OpenDB();
    db.CreateTables();
    db.AlterTables();
    db.OpenTables();
}

// The program's database in a temporary HOME, through every start-up step.
struct OpenedDatabase {
    OpenedDatabase() { startUp(db); }
    telvora::test::TempHome home;
    TTelvoraDatabase db;
};
