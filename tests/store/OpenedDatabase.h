#pragma once

#include "store/TelvoraDatabase.h"
#include "support/TempHome.h"

// The program's database in a temporary HOME, through every start-up step.
struct OpenedDatabase {
    OpenedDatabase()
    {
        db.CreateDB();
        db.OpenDB();
        db.CreateTables();
        db.AlterTables();
        db.OpenTables();
    }
    telvora::test::TempHome home;
    TTelvoraDatabase db;
};
