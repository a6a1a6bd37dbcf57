#pragma once

#include "core/local_stores.h"

#include <QString>
#include <memory>

// The key store of the current platform for the key file `keyFile` ("key.bin" in the data
// folder): DPAPI-encrypted on Windows, a file readable by the user only on Linux.
std::unique_ptr<KeyStore> makeKeyStore(QString keyFile);
