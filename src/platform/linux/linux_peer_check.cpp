// The control channel's peer checks on Linux: the socket's peer credentials.
#include "platform/control_channel.h"

#include <sys/socket.h>
#include <unistd.h>

// For a server's accepted socket the peer is the client; for a client's connected socket it is
// the process that listens (its credentials when it called listen).
bool peerIsCurrentUser(std::intptr_t descriptor) {
    struct ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == getuid();
}

bool listenerIsCurrentUser(std::intptr_t descriptor) {
    return peerIsCurrentUser(descriptor);
}
