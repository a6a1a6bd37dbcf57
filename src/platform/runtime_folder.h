#pragma once

#include <QString>

// The folder of the running instance's lock and control socket (Unix). It must belong to the
// user alone: whoever can create files in it could pose as the running program to the
// command line, or keep a second instance from knowing about the first.
struct RuntimeFolder {
    QString path;    // set when usable
    QString problem; // why no folder could be had, in words for the log and the terminal
    bool usable() const { return !path.isEmpty(); }
};

// "$XDG_RUNTIME_DIR/lumivor" when the session has a runtime folder of this user, else
// "<temporary folder>/lumivor-<uid>". Created with mode 0700; an existing one is used only when
// it is a real folder (not a link) owned by this user, and is closed to others first. A
// candidate whose socket path would not fit a socket address is skipped.
RuntimeFolder privateRuntimeFolder();

// Creates `folder` (mode 0700) or checks the existing one as above; empty when usable, else why
// not.
QString preparePrivateFolder(const QString& folder);
