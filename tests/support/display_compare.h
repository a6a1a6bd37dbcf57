#pragma once

// What a display really shows against a fresh rendering of the same widgets. A live window
// repaints only the regions it believes changed; a region it forgot stays stale on the display
// while a fresh rendering draws everything. Comparing the two finds such regions.

#include <QImage>
#include <QRect>
#include <QString>
#include <algorithm>
#include <cstdlib>

namespace testsupport {

struct DisplayDifference {
    int pixels = 0; // pixels whose colour differs by more than the tolerance
    QRect bounds;   // their bounding box, in the pictures' pixels
    QImage mask;    // the differing pixels in red over a dimmed copy of the fresh picture
};

// Compares two pictures of one size pixel by pixel. Antialiasing of the same shape drawn once
// into a kept layer and once straight onto the window may differ by a few levels: a pixel counts
// only when one of its channels differs by more than `tolerance`.
inline DisplayDifference compareDisplay(const QImage& shown, const QImage& fresh,
                                        int tolerance = 40) {
    DisplayDifference result;
    const QImage a = shown.convertToFormat(QImage::Format_RGB32);
    const QImage b = fresh.convertToFormat(QImage::Format_RGB32);
    if (a.size() != b.size()) {
        result.pixels = std::max(a.width() * a.height(), b.width() * b.height());
        result.bounds = QRect(QPoint(0, 0), a.size().expandedTo(b.size()));
        return result;
    }
    result.mask = b.copy();
    int left = a.width(), top = a.height(), right = -1, bottom = -1;
    for (int y = 0; y < a.height(); ++y) {
        const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        auto* m = reinterpret_cast<QRgb*>(result.mask.scanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int d =
                std::max({std::abs(qRed(p[x]) - qRed(q[x])), std::abs(qGreen(p[x]) - qGreen(q[x])),
                          std::abs(qBlue(p[x]) - qBlue(q[x]))});
            if (d <= tolerance) {
                m[x] = qRgb(qRed(q[x]) / 3, qGreen(q[x]) / 3, qBlue(q[x]) / 3);
                continue;
            }
            m[x] = qRgb(255, 0, 0);
            ++result.pixels;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (result.pixels > 0)
        result.bounds = QRect(QPoint(left, top), QPoint(right, bottom));
    return result;
}

inline QString describe(const QRect& r) {
    return QStringLiteral("%1x%2 at (%3, %4)").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

} // namespace testsupport
