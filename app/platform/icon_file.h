#pragma once

#include <QIcon>
#include <QString>

// Adds every picture in the image file at path (an .ico holds several) to icon, read by the
// reader the file's suffix names. Left to guess, Qt loads each image format plug-in it tries
// the file on, and they stay loaded for the life of the process. Returns the pictures added.
int addIconFile(QIcon &icon, const QString &path);
