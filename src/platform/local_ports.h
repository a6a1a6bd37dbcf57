#pragma once

#include <QtGlobal>

// A TCP port on 127.0.0.1 that is free now, for a child process (the core) to listen on a
// moment later. It is taken from 20000-32767, below the ephemeral ranges of Linux
// (32768-60999) and Windows (49152-65535): the kernel never picks a port there for an outgoing
// connection, so a port found free stays free until the child binds it, unless another program
// listens on that very port on purpose. (A port from the kernel's own pick, port 0, is an
// ephemeral one: any connection on the machine may take it in between.) Falls back to the
// kernel's pick when no port in the range is free; throws when not even that works.
quint16 takeFreeLocalPort();
