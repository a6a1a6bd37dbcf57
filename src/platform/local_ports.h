#pragma once

#include <QtGlobal>
#include <cstddef>
#include <vector>

// Local TCP ports for a child process (the core, a test core) to listen on a moment later.
//
// They are taken from 20000 up to the start of the system's automatic range (Linux: read from
// /proc, usually 32768; Windows: 49152), where the kernel never picks a port for an outgoing
// connection or a listener on port 0. A port found free there stays free until the child binds
// it, unless another program listens on that very number on purpose. (A port of the kernel's
// own pick, port 0, is an automatic one: any connection on the machine may take it in between,
// and busy programs take them by the thousand.)

// Where the ports start that the system hands out by itself.
int firstAutomaticPort();

// `count` distinct free ports on 127.0.0.1, from a random start below the automatic range (so
// two pickers at once rarely meet), or by the system when that range has no room. Each is held
// until all are taken. Throws when not enough can be had.
std::vector<quint16> takeFreeLocalPorts(std::size_t count);

// One such port.
quint16 takeFreeLocalPort();
