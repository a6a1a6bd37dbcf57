#pragma once

#include <QIcon>
#include <QImage>

// The application's logo: a stylised kestrel head in the palette's violet on a transparent
// background, drawn at any size. The shipped PNG (assets/icon/kestra-head-512.png) is this
// drawing at 512 x 512, written by the gallery's --logo switch.
QImage drawLogo(int size);

// The window and tray icon: the compiled-in logo picture, or the drawing when the picture was
// not built in.
QIcon appIcon();
