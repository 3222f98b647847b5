/*
 * Adds each image of a file to an icon. The file is read with the format its lower-case suffix
 * names and auto-detection off, and images that fail to decode are skipped.
 */
#include "platform/icon_file.h"

#include <algorithm>

#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPixmap>

int addIconFile(QIcon &icon, const QString &path)
{
    QImageReader reader(path, QFileInfo(path).suffix().toLower().toLatin1());
    reader.setAutoDetectImageFormat(false);
    // imageCount() may report zero or less for a format that does not count its images, so one
    // read is still tried.
    const int count = std::max(1, reader.imageCount());
    int added = 0;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && !reader.jumpToNextImage())
            break;
        const QImage image = reader.read();
        if (image.isNull())
            continue;
        icon.addPixmap(QPixmap::fromImage(image));
        ++added;
    }
    return added;
}
