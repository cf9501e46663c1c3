// The programs' pictures, drawn here by name: the tree's images of servers and device classes, the window and
// tray icons, and the tool-bar buttons. Drawn on a 16-unit grid and scaled, so every size comes out sharp.
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "qtui/session.h"

namespace qtui {

namespace {

using Draw = std::function<void(QPainter&)>;

// Every device drawing strokes its outline in this colour at 0.8 grid units: 0.8 px at size 16 and
// 2.4 px at size 48.
const QColor kOutline(40, 48, 60);

// The box spans x 1.5–14.5 and y 4.5–11.5; the half-unit offsets centre its outline on pixel
// centres at size 16. ServerByAddress and Configure paint over it, so it is drawn first.
void ServerBox(QPainter& p, const QColor& body) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(1.5, 4.5, 13, 7), 1.2, 1.2);
    // Its ports and the link light.
    p.setBrush(QColor(230, 235, 240));
    // The ports sit at x = 3, 6 and 9, each 2 wide with one-unit gaps, so they end at 11, left of
    // the light at 12.3.
    for (int i = 0; i < 3; ++i) {
        p.drawRect(QRectF(3 + i * 3, 8, 2, 1.8));
    }
    // The light has no outline, so its 0.9 radius is its whole size.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 200, 80));
    p.drawEllipse(QPointF(12.3, 6.8), 0.9, 0.9);
}

// Drawn back to front: the body (y 5.5–11.5) covers the lower edge of the incoming sheet (y
// 1.5–6.5), and the outgoing sheet covers the body's bottom. AutoPrint draws this first and adds
// its arrows over it.
void Printer(QPainter& p) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(4.5, 1.5, 7, 5));  // paper in
    p.setBrush(QColor(120, 130, 145));
    p.drawRoundedRect(QRectF(1.5, 5.5, 13, 6), 1, 1);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(4.5, 10.5, 7, 4));  // paper out
    // A printed line on the outgoing sheet, stroked with the outline pen that is still set.
    p.drawLine(QPointF(6, 12), QPointF(10, 12));
}

// The glass strip (y 5–6.5) rests on the body's top edge at 6.5, which leaves rows 0–5 free for
// NetworkScan's waves.
void Scanner(QPainter& p) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(QColor(150, 160, 175));
    p.drawRoundedRect(QRectF(1.5, 6.5, 13, 6), 1, 1);
    p.setBrush(QColor(170, 220, 255));
    p.drawRect(QRectF(2.5, 5, 11, 1.5));  // the glass
    p.setPen(QPen(QColor(40, 160, 255), 1));
    p.drawLine(QPointF(3, 9.5), QPointF(13, 9.5));  // the light bar
}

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

// The cone runs from the narrow back at x 2–5 to the mouth at x 9, which spans y 2.5–13.5.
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
    // Arc angles are in sixteenths of a degree. Each arc starts 60° below the right-hand
    // horizontal and sweeps 120° up, so it opens away from the cone; the wider second rectangle
    // gives the outer wave.
    p.drawArc(QRectF(8, 5, 4, 6), -60 * 16, 120 * 16);
    p.drawArc(QRectF(8, 3, 6.5, 10), -60 * 16, 120 * 16);
}

void InputDevice(QPainter& p) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(QColor(225, 228, 232));
    p.drawRoundedRect(QRectF(1.5, 5.5, 13, 6), 1, 1);
    p.setBrush(QColor(120, 130, 145));
    for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 5; ++col) {
            // Key x = 2.8 + col·2.2 gives 2.8, 5.0, 7.2, 9.4 and 11.6, so the last key ends at
            // 13.0, inside the body's 1.5–14.5. The two rows start at y 6.8 and 8.8.
            p.drawRect(QRectF(2.8 + col * 2.2, 6.8 + row * 2, 1.4, 1.2));
        }
    }
}

void Device(QPainter& p) {
    // A plug of the bus.
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(QColor(170, 175, 185));
    // The plug head sits above the body; the two white slots are drawn on the head after the body.
    p.drawRect(QRectF(5.5, 1.5, 5, 5));
    p.setBrush(QColor(70, 110, 190));
    p.drawRoundedRect(QRectF(4.5, 6.5, 7, 8), 1, 1);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(6.5, 3, 1, 1.5));
    p.drawRect(QRectF(8.5, 3, 1, 1.5));
}

void ServerByAddress(QPainter& p) {
    ServerBox(p, QColor(120, 150, 200));
    // A globe over its corner: reached by its address, not by search.
    p.setPen(QPen(QColor(20, 90, 40), 0.7));
    p.setBrush(QColor(120, 210, 140));
    // The globe is centred at (12,12) with radius 3.2, so it reaches 15.2, still inside the grid.
    // The line spans exactly its diameter (8.8 to 15.2), and the narrower ellipse with half-width
    // 1.4 is the meridian.
    p.drawEllipse(QPointF(12, 12), 3.2, 3.2);
    p.drawLine(QPointF(8.8, 12), QPointF(15.2, 12));
    p.drawEllipse(QPointF(12, 12), 1.4, 3.2);
}

// Body and light colours are parameters: two icon names use it, and AboutBackdrop draws it scaled
// 3.5 times.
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

// Drawn for every name that has no entry in Drawings.
void Unknown(QPainter& p) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(QColor(200, 205, 212));
    p.drawRoundedRect(QRectF(2.5, 2.5, 11, 11), 2, 2);
}

void House(QPainter& p) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(QColor(230, 120, 70));
    QPainterPath roof;
    roof.moveTo(1.5, 8);
    roof.lineTo(8, 2);
    roof.lineTo(14.5, 8);
    roof.closeSubpath();
    p.drawPath(roof);
    p.setBrush(QColor(245, 240, 225));
    p.drawRect(QRectF(3.5, 8, 9, 6.5));
    p.setBrush(QColor(120, 80, 50));
    p.drawRect(QRectF(7, 10.5, 2.5, 4));  // door
}

// Two links of a chain, joined or pulled apart.
void Chain(QPainter& p, bool joined) {
    // No brush, so the links stay open rings.
    p.setBrush(Qt::NoBrush);
    const QColor metal = joined ? QColor(40, 150, 70) : QColor(190, 60, 50);
    p.setPen(QPen(metal, 1.6));
    // When apart, each link moves 1.6 units away from the centre along the rotated axis. When
    // joined, the rectangles −7..1 and −1..7 overlap by 2 units, which makes the interlock.
    const qreal gap = joined ? 0 : 1.6;
    // save/restore limits the translate and rotate to the links, so the break marks below are
    // drawn in plain grid units.
    p.save();
    p.translate(8, 8);
    p.rotate(-45);
    p.drawRoundedRect(QRectF(-7 - gap, -2.2, 8, 4.4), 2.2, 2.2);
    p.drawRoundedRect(QRectF(-1 + gap, -2.2, 8, 4.4), 2.2, 2.2);
    p.restore();
    if (!joined) {
        p.setPen(QPen(metal, 0.8));
        p.drawLine(QPointF(9.5, 2.5), QPointF(11, 1));
        p.drawLine(QPointF(13.5, 6.5), QPointF(15, 5));
    }
}

void Request(QPainter& p) {
    p.setPen(QPen(kOutline, 0.8));
    p.setBrush(QColor(255, 250, 225));
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(1.5, 1.5, 13, 9.5), 2.5, 2.5);
    bubble.moveTo(4, 11);
    bubble.lineTo(4, 14.5);
    bubble.lineTo(7.5, 11);
    // simplified() merges the rounded rectangle and the tail triangle into one outline, so no
    // stroke is drawn where the tail joins the bubble.
    p.drawPath(bubble.simplified());
    p.setPen(QPen(QColor(40, 90, 190), 1.4));
    QPainterPath mark;
    mark.moveTo(6, 4.8);
    mark.cubicTo(6, 2.6, 10.5, 2.6, 10.2, 5);
    // The two cubics form the hook of a question mark; the point at (8, 9.4) is its dot, sized by
    // the 1.4 pen width.
    mark.cubicTo(10, 6.4, 8, 6.4, 8, 8);
    p.setBrush(Qt::NoBrush);
    p.drawPath(mark);
    p.drawPoint(QPointF(8, 9.4));
}

void AutoPrint(QPainter& p) {
    Printer(p);
    // The circling arrows of "again, by itself".
    p.setPen(QPen(QColor(40, 150, 70), 1.2));
    p.setBrush(Qt::NoBrush);
    // The arc starts at 30° and sweeps 280°, which leaves an 80° gap on its right. The filled
    // triangle sits at the arc's 30° end.
    p.drawArc(QRectF(9, 0.8, 6.2, 6.2), 30 * 16, 280 * 16);
    p.setBrush(QColor(40, 150, 70));
    p.setPen(Qt::NoPen);
    QPainterPath head;
    head.moveTo(14.9, 1.2);
    head.lineTo(15.4, 4.2);
    head.lineTo(12.6, 3.2);
    head.closeSubpath();
    p.drawPath(head);
}

void NetworkScan(QPainter& p) {
    Scanner(p);
    // Waves of the network above it.
    p.setPen(QPen(QColor(40, 90, 190), 0.9));
    p.setBrush(Qt::NoBrush);
    // Two wave arcs centred over the scanner, sweeping 140° and 130° across their tops; the second
    // rectangle is wider and taller.
    p.drawArc(QRectF(5, 1, 6, 4), 20 * 16, 140 * 16);
    p.drawArc(QRectF(3, -0.5, 10, 6), 25 * 16, 130 * 16);
}

void Configure(QPainter& p) {
    ServerBox(p, QColor(70, 110, 190));
    // A spanner over it.
    p.setPen(QPen(QColor(90, 95, 105), 1.8, Qt::SolidLine, Qt::RoundCap));
    // A round-capped 1.8 pen draws the handle; the head circle goes on its upper end with the pen
    // cleared, so it has no outline.
    p.drawLine(QPointF(9, 14), QPointF(14, 9));
    p.setBrush(QColor(90, 95, 105));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(14, 9), 1.9, 1.9);
}

// The close picture of a notification pop-up, and the same under the mouse.
void PopupClose(QPainter& p, bool hot) {
    p.setPen(QPen(QColor(255, 255, 255), 0.8));
    // The hot state changes only the fill, so both pictures keep the same size and cross.
    p.setBrush(hot ? QColor(220, 60, 50) : QColor(60, 100, 170));
    p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 2, 2);
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(5, 5), QPointF(11, 11));
    p.drawLine(QPointF(11, 5), QPointF(5, 11));
}

const std::map<std::string, Draw>& Drawings() {
    // Built once on the first call, as a function-local static, and then shared by every size.
    // Several names map to the same function and so give the same picture.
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
        {"homepage", House},
        {"connect", [](QPainter& p) { Chain(p, true); }},
        {"disconnect", [](QPainter& p) { Chain(p, false); }},
        {"request", Request},
        {"auto-print", AutoPrint},
        {"network scan", NetworkScan},
        {"configure", Configure},
        {"POPUP_CLOSE", [](QPainter& p) { PopupClose(p, false); }},
        {"POPUP_CLOSE_HOT", [](QPainter& p) { PopupClose(p, true); }},
        // The Mac utility's bundle names the same pictures its own way.
        {"16_audio", Audio},
        {"16_printer", Printer},
        {"16_storage", Disk},
        {"16_scanner", Scanner},
        {"16_USB", Device},
        {"btn32_homepage1", House},
        {"btn32_set auto-print1", AutoPrint},
        {"btn32_link1", [](QPainter& p) { Chain(p, true); }},
        {"btn32_unlink1", [](QPainter& p) { Chain(p, false); }},
        {"btn32_request", Request},
        {"btn32_network scanner1", NetworkScan},
    };
    return drawings;
}

// The pictures that fill an area of any shape (a window's backdrop, a title bar), drawn to its size.
using Fill = std::function<void(QPainter&, QSize)>;

// The About window's picture: a deep blue ground, light enough at the bottom for nothing, dark enough
// everywhere for its white lines, and the program's emblem at the left.
void AboutBackdrop(QPainter& p, QSize size) {
    // The diagonal runs from corner to corner of the actual size, whatever its aspect ratio.
    QLinearGradient ground(0, 0, size.width(), size.height());
    ground.setColorAt(0, QColor(16, 38, 86));
    ground.setColorAt(1, QColor(28, 70, 140));
    p.fillRect(QRect(QPoint(0, 0), size), ground);
    p.setPen(QPen(QColor(255, 255, 255, 40), 1));
    // Faint lines (alpha 40) every 12 px from mid-height down, each rising to the right by a
    // quarter of the height. For a 400×300 area they start at y = 150, 162, …, 294 and each ends
    // 75 px higher.
    for (int y = size.height() / 2; y < size.height(); y += 12) {
        p.drawLine(0, y, size.width(), y - size.height() / 4);
    }
    p.save();
    // Translate comes before scale, so the 16-unit emblem starts at (24,26) in pixels and covers
    // 56×56 px.
    p.translate(24, 26);
    p.scale(3.5, 3.5);
    ProgramIcon(p, QColor(40, 110, 200), QColor(90, 230, 110));
    p.restore();
}

// The title bar of a notification pop-up, under its white caption.
void PopupBar(QPainter& p, QSize size) {
    // The gradient is vertical only, so the bar looks the same at any width.
    QLinearGradient bar(0, 0, 0, size.height());
    bar.setColorAt(0, QColor(40, 90, 170));
    bar.setColorAt(1, QColor(20, 55, 120));
    p.fillRect(QRect(QPoint(0, 0), size), bar);
}

const std::map<std::string, Fill>& Fills() {
    // Names in this map are drawn to the exact width and height asked for, not to a square grid.
    static const std::map<std::string, Fill> fills = {
        {"ABOUTBMP", AboutBackdrop},
        {"POPUP_BAR", PopupBar},
    };
    return fills;
}

// An image file's name stands for its picture.
std::string WithoutExtension(const std::string& name) {
    // At most one extension is removed: "a.png.tif" gives "a.png".
    for (const char* extension : {".tiff", ".tif", ".png"}) {
        const std::string e = extension;
        // The strict `>` keeps a name that is only an extension, such as ".png", whole.
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) {
            return name.substr(0, name.size() - e.size());
        }
    }
    return name;
}

}  // namespace

QImage ResourceImage(const std::string& name, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The scale maps the 16-unit grid onto the image: size 24 gives a factor of 1.5, so a 0.8
    // outline becomes 1.2 px.
    p.scale(size / 16.0, size / 16.0);
    const auto& drawings = Drawings();
    // The lookup uses the name with its extension removed; a miss draws Unknown.
    const auto it = drawings.find(WithoutExtension(name));
    if (it != drawings.end()) {
        it->second(p);
    } else {
        Unknown(p);
    }
    return image;
}

QImage ResourceImage(const std::string& name, QSize size) {
    const auto fill = Fills().find(WithoutExtension(name));
    if (fill == Fills().end()) {
        // A name that is not a fill is drawn square at the larger side and then stretched: for
        // 64×32 the 64-px picture is scaled to 64×32, since scaled() ignores aspect ratio by
        // default.
        return ResourceImage(name, std::max(size.width(), size.height())).scaled(size);
    }
    // A fill is drawn in pixels at the exact size, with no grid scaling.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    fill->second(p, size);
    return image;
}

}  // namespace qtui
