// Build tool: renders the program's icon from its drawing into PNG files of the usual sizes and
// into one .ico file holding every size (32-bit images with an empty AND mask, which every ICO
// reader knows).
// Usage: make_icon <drawing.svg> <output folder>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>
#include <QtEndian>

#include <cstdio>
#include <vector>

namespace {

const int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

void put16(QByteArray& out, quint16 v) {
    v = qToLittleEndian(v);
    out.append(reinterpret_cast<const char*>(&v), 2);
}

void put32(QByteArray& out, quint32 v) {
    v = qToLittleEndian(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
}

// One icon image: a bitmap header of twice the height (colour rows, then mask rows), the rows
// bottom-up as BGRA, then the AND mask, all zero (the alpha channel says what is transparent).
QByteArray iconImage(const QImage& image) {
    const int w = image.width(), h = image.height();
    QByteArray out;
    const int maskRow = ((w + 31) / 32) * 4;
    put32(out, 40);
    put32(out, static_cast<quint32>(w));
    put32(out, static_cast<quint32>(h * 2));
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);
    put32(out, static_cast<quint32>(w * h * 4 + maskRow * h));
    for (int i = 0; i < 4; ++i)
        put32(out, 0);
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) {
            const QRgb p = image.pixel(x, y);
            const char bgra[4] = {static_cast<char>(qBlue(p)), static_cast<char>(qGreen(p)), static_cast<char>(qRed(p)),
                                  static_cast<char>(qAlpha(p))};
            out.append(bgra, 4);
        }
    }
    out.append(QByteArray(maskRow * h, '\0'));
    return out;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_icon <drawing.svg> <output folder>\n");
        return 2;
    }
    QSvgRenderer drawing(QString::fromLocal8Bit(argv[1]));
    if (!drawing.isValid()) {
        std::fprintf(stderr, "make_icon: cannot read %s\n", argv[1]);
        return 1;
    }
    const QString folder = QString::fromLocal8Bit(argv[2]);
    std::vector<QByteArray> images;
    for (int size : kSizes) {
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        drawing.render(&painter);
        painter.end();
        if (!image.save(QStringLiteral("%1/brindleway-%2.png").arg(folder).arg(size), "PNG")) {
            std::fprintf(stderr, "make_icon: cannot write the %d px image\n", size);
            return 1;
        }
        images.push_back(iconImage(image));
    }
    QByteArray ico;
    put16(ico, 0);
    put16(ico, 1);
    put16(ico, static_cast<quint16>(images.size()));
    quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        const int size = kSizes[i];
        ico.append(static_cast<char>(size % 256)); // 256 is written as 0
        ico.append(static_cast<char>(size % 256));
        ico.append('\0');
        ico.append('\0');
        put16(ico, 1);
        put16(ico, 32);
        put32(ico, static_cast<quint32>(images[i].size()));
        put32(ico, offset);
        offset += static_cast<quint32>(images[i].size());
    }
    for (const QByteArray& image : images)
        ico.append(image);
    if (!writeFile(folder + QStringLiteral("/Brindleway.ico"), ico)) {
        std::fprintf(stderr, "make_icon: cannot write Brindleway.ico\n");
        return 1;
    }
    return 0;
}
