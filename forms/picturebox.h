#ifndef PELORIN_FORMS_PICTUREBOX_H
#define PELORIN_FORMS_PICTUREBOX_H

#include "imaging/canvas.h"
#include "forms/units.h"

#include <QImage>
#include <QWidget>

namespace forms {

// A picture box: a window of its own with a flat border one pixel wide
// and, with persistent drawing on, a persistent image of its inner size
// that drawing goes to and that the box shows. The image starts filled
// with the back colour.
class PictureBox final : public QWidget, public imaging::Canvas {
public:
    explicit PictureBox(QWidget *parent = nullptr);

    // Place and size in twips, border included; the persistent image is
    // made anew at the inner size, filled with the back colour.
    void setTwipsGeometry(const QRect &twips);

    void setBackColour(Colour colour);

    bool autoRedraw() const { return autoRedraw_; }
    void setAutoRedraw(bool on) override { autoRedraw_ = on; }

    void setScaleMode(ScaleMode mode) override { scaleMode_ = mode; }

    // The inner area, inside the border, in the current scale mode.
    float scaleWidth() const override;
    float scaleHeight() const override;

    // The inner area in pixels.
    QSize innerSize() const;

    // The persistent image: what drawing writes to and what picture saving
    // saves. Owned by the box; valid until the next setTwipsGeometry().
    QImage *deviceContext() override { return &image_; }
    const QImage &persistentImage() const override { return image_; }

    // Fills the persistent image with the back colour.
    void clearImage() override;

    // Repaints the box now, so what was drawn shows before the next event.
    void refresh() override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage image_;
    Colour backColour_ = kSystemWindowBackground;
    bool autoRedraw_ = false;
    ScaleMode scaleMode_ = ScaleMode::Twips;
};

} // namespace forms

#endif
