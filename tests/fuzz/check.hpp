#pragma once
// The fuzz targets' assertion: a broken property stops the run at once, in every build type.

#define CHECK(cond)                    \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)
