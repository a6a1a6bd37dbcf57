#pragma once

#include <QColor>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <initializer_list>

class QPainter;

// Country flags drawn as circles. Only the codes with a drawing below get one (compared
// exactly, upper case); every other code, the empty one included, shows a violet globe.
enum class FlagDrawing { stripes, nordicCross, euStars, globe };
FlagDrawing flagDrawing(const QString& code);

// Paints the flag of `code` as a circle filling `square`, with its border and shadow.
void paintFlag(QPainter& painter, const QRectF& square, const QString& code);
// The same, copied from a pixmap kept per code, size and pixel ratio (QPixmapCache): for views
// that draw the same few flags on every repaint, such as the rows of a list.
void paintFlagCached(QPainter& painter, const QRectF& square, const QString& code);

// The flag content alone, on a w x h canvas at rect.
void paintStripes(QPainter& painter, const QRectF& rect, std::initializer_list<QRgb> colours);
void paintNordicCross(QPainter& painter, const QRectF& rect, QRgb cross, QRgb background);
void paintEuStars(QPainter& painter, const QRectF& rect);

// A circular flag of a given diameter, as a widget.
class Flag : public QWidget {
    Q_OBJECT
public:
    Flag(const QString& code, int diameter, QWidget* parent = nullptr);
    void setCode(const QString& code);
    QString code() const { return code_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString code_;
    int diameter_;
};
