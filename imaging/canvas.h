#ifndef PELORIN_IMAGING_CANVAS_H
#define PELORIN_IMAGING_CANVAS_H

#include <QImage>

namespace imaging {

// What drawing code needs of a picture box, without the widget: its
// persistent image, its scale and its refresh. The window's picture box
// implements it; a test can stand in with a plain image.
class Canvas {
public:
    enum class ScaleMode { Twips, Pixels };

    virtual ~Canvas() = default;

    virtual void setAutoRedraw(bool on) = 0;
    virtual void setScaleMode(ScaleMode mode) = 0;

    // The inner area, inside the border, in the current scale mode.
    virtual float scaleWidth() const = 0;
    virtual float scaleHeight() const = 0;

    // The device drawing goes to: the persistent image, owned by the
    // canvas and valid while it lives.
    virtual QImage *deviceContext() = 0;
    virtual const QImage &persistentImage() const = 0;

    // Fills the persistent image with the back colour.
    virtual void clearImage() = 0;

    // Shows what was drawn now, before the next event.
    virtual void refresh() = 0;
};

} // namespace imaging

#endif
