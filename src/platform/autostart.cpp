/*
 * Keeps the message both as QString and as UTF-8 for what().
 */
#include "platform/autostart.h"

AutostartError::AutostartError(QString text)
    : message(std::move(text)), utf8_(message.toStdString()) {}
