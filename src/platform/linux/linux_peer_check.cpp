// The control channel's peer check on Linux: the socket's peer credentials.
#include "platform/control_channel.h"

#include <sys/socket.h>
#include <unistd.h>

bool peerIsCurrentUser(std::intptr_t descriptor) {
    struct ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == getuid();
}
