/*
 * readPortSettings leaves every field at its default when ok is false.
 */
#pragma once

struct portSettings {
    bool ok = false;
    unsigned inRate = 0, outRate = 0;
    bool eightBits = false;
    bool noParityOneStopNoFlow = false;
};

portSettings readPortSettings(int fd);
