#pragma once

#include <QIcon>
#include <QImage>

// The application's logo: a stylised kestrel head in the palette's violet on a transparent
// background, drawn at any size. The shipped PNG (assets/icon/kestra-head-512.png) is this
// drawing at 512 x 512, written by the gallery's --logo switch.
QImage drawLogo(int size);

// The window and tray icon: the drawing at the sizes title bars, task bars and trays use. (The
// 512 px picture would be decoded and handed to the display server at every start, 1 MB.)
QIcon appIcon();
