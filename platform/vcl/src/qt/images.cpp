// The program's pictures, drawn here by name: the tree's images of servers and device classes, and the
// window and tray icons. Drawn on a 16-unit grid and scaled, so every size comes out sharp.
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <functional>
#include <map>
#include <string>

#include "vcl/qt_backend.h"

namespace vcl {

namespace {

using Draw = std::function<void(QPainter&)>;

// The outline colour every drawing shares. Pen widths are in grid units, so at a size of 32 pixels
// a 0.8 pen draws 1.6 pixels wide.
const QColor kOutline(40, 48, 60);

// The body colour comes from the caller, so the plain server and the server reached by its address
// share this box. The pen is dropped before the light, so the light has no outline.
void ServerBox(QPainter& p, const QColor& body) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(1.5, 4.5, 13, 7), 1.2, 1.2);
    // Its ports and the link light.
    p.setBrush(QColor(230, 235, 240));
    // Three ports, three units apart, each two wide: they start at x = 3, 6 and 9 and end by 11,
    // short of the light at 12.3.
    for (int i = 0; i < 3; ++i) {
        p.drawRect(QRectF(3 + i * 3, 8, 2, 1.8));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 200, 80));
    p.drawEllipse(QPointF(12.3, 6.8), 0.9, 0.9);
}

// The paper is drawn before the body and again after it. The body then covers the lower part of
// the incoming sheet, and the outgoing sheet lies over the body's front.
void Printer(QPainter& p) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(4.5, 1.5, 7, 5));  // paper in
    p.setBrush(QColor(120, 130, 145));
    p.drawRoundedRect(QRectF(1.5, 5.5, 13, 6), 1, 1);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(4.5, 10.5, 7, 4));  // paper out
    p.drawLine(QPointF(6, 12), QPointF(10, 12));
}

void Scanner(QPainter& p) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(QColor(150, 160, 175));
    p.drawRoundedRect(QRectF(1.5, 6.5, 13, 6), 1, 1);
    p.setBrush(QColor(170, 220, 255));
    p.drawRect(QRectF(2.5, 5, 11, 1.5));  // the glass
    p.setPen(QPen(QColor(40, 160, 255), 1));
    p.drawLine(QPointF(3, 9.5), QPointF(13, 9.5));  // the light bar
}

// The label and the activity light sit inside the body's 2.5 to 13.5 square.
void Disk(QPainter& p) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(QColor(200, 170, 90));
    p.drawRoundedRect(QRectF(2.5, 3.5, 11, 9), 1.2, 1.2);
    p.setBrush(QColor(90, 90, 100));
    p.drawRect(QRectF(4.5, 5.5, 7, 3));  // label
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 200, 80));
    p.drawEllipse(QPointF(11.5, 11), 0.8, 0.8);
}

void Audio(QPainter& p) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(QColor(90, 100, 115));
    QPainterPath cone;
    cone.moveTo(2, 6);
    cone.lineTo(5, 6);
    cone.lineTo(9, 2.5);
    cone.lineTo(9, 13.5);
    cone.lineTo(5, 10);
    cone.lineTo(2, 10);
    cone.closeSubpath();
    p.drawPath(cone);
    p.setBrush(Qt::NoBrush);
    // Qt takes arc angles in sixteenths of a degree. A start of -60 with a span of 120 gives an
    // arc centred on the right, so both waves open away from the cone.
    p.drawArc(QRectF(8, 5, 4, 6), -60 * 16, 120 * 16);
    p.drawArc(QRectF(8, 3, 6.5, 10), -60 * 16, 120 * 16);
}

void InputDevice(QPainter& p) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(QColor(225, 228, 232));
    p.drawRoundedRect(QRectF(1.5, 5.5, 13, 6), 1, 1);
    p.setBrush(QColor(120, 130, 145));
    // Two rows of five keys, 2.2 units apart. The last key starts at 2.8 + 4 × 2.2 = 11.6 and ends
    // at 13.0, inside the body that ends at 14.5.
    for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 5; ++col) {
            p.drawRect(QRectF(2.8 + col * 2.2, 6.8 + row * 2, 1.4, 1.2));
        }
    }
}

void Device(QPainter& p) {
    // A plug of the bus.
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(QColor(170, 175, 185));
    p.drawRect(QRectF(5.5, 1.5, 5, 5));
    p.setBrush(QColor(70, 110, 190));
    p.drawRoundedRect(QRectF(4.5, 6.5, 7, 8), 1, 1);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(6.5, 3, 1, 1.5));
    p.drawRect(QRectF(8.5, 3, 1, 1.5));
}

// The globe is drawn after the box, so it covers the box's corner. Centred at (12, 12) with radius
// 3.2, it reaches 15.2, just inside the 16-unit grid.
void ServerByAddress(QPainter& p) {
    ServerBox(p, QColor(120, 150, 200));
    // A globe over its corner: reached by its address, not by search.
    p.setPen(QPen(QColor(20, 90, 40), 0.7));
    p.setBrush(QColor(120, 210, 140));
    p.drawEllipse(QPointF(12, 12), 3.2, 3.2);
    p.drawLine(QPointF(8.8, 12), QPointF(15.2, 12));
    p.drawEllipse(QPointF(12, 12), 1.4, 3.2);
}

// Both program icons share this shape and differ only in the two colours the table passes in.
void ProgramIcon(QPainter& p, const QColor& body, const QColor& light) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(1, 2.5, 14, 11), 2.5, 2.5);
    // Two USB ports, and the light that tells whether the network is there.
    p.setBrush(QColor(245, 247, 250));
    p.drawRect(QRectF(3.5, 8, 3.5, 2.5));
    p.drawRect(QRectF(8.5, 8, 3.5, 2.5));
    p.setPen(Qt::NoPen);
    p.setBrush(light);
    p.drawEllipse(QPointF(12.5, 5), 1.1, 1.1);
}

void Unknown(QPainter& p) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(QColor(200, 205, 212));
    p.drawRoundedRect(QRectF(2.5, 2.5, 11, 11), 2, 2);
}

// The table is built once, on the first call. A name matches only exactly, with case and spaces as
// written here.
const std::map<std::string, Draw>& Drawings() {
    static const std::map<std::string, Draw> drawings = {
        {"server", [](QPainter& p) { ServerBox(p, QColor(70, 110, 190)); }},
        {"server added by address", ServerByAddress},
        {"printer", Printer},
        {"scanner", Scanner},
        {"disk", Disk},
        {"audio", Audio},
        {"input device", InputDevice},
        {"device", Device},
        {"MAINICON", [](QPainter& p) { ProgramIcon(p, QColor(40, 110, 200), QColor(90, 230, 110)); }},
        {"MAINICON_Hx", [](QPainter& p) { ProgramIcon(p, QColor(140, 145, 155), QColor(230, 80, 60)); }},
    };
    return drawings;
}

}  // namespace

// The image starts fully transparent, so the parts that are not drawn stay see-through.
QImage QtBackend::ResourceImage(const std::string& name, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // One grid unit becomes size/16 pixels. For a size of 24 that is 1.5, so the server box's
    // 13-unit width comes out 19.5 pixels wide.
    p.scale(size / 16.0, size / 16.0);
    const auto& drawings = Drawings();
    const auto it = drawings.find(name);
    if (it != drawings.end()) {
        it->second(p);
    } else {
        // A name the table lacks still yields a picture: a plain grey rounded square, not an empty
        // image.
        Unknown(p);
    }
    return image;
}

}  // namespace vcl
