#pragma once

#include "GUI.ProcessIcon.h"

#include <QHash>
#include <QIcon>
#include <QSize>
#include <QString>

// The executable path of a program without the " (deleted)" mark that the kernel appends
// when the file was replaced or removed while the program runs.
QString LiveExecutablePath(const QString& path);

// The name a program is shown under: its own name, else the file name of its path; the
// " (deleted)" mark is dropped either way. Empty only when both are empty.
QString ProcessDisplayName(const QString& name, const QString& path);

// Program icons for list cells, by executable path: the images of a TProcessIconCache,
// each turned into a QIcon once. Used on the user-interface thread only.
class TProcessIcons {
public:
    explicit TProcessIcons(QSize imageSize = {16, 16}, double scaleFactor = 1.0);
    TProcessIcons(const TProcessIcons&) = delete;
    TProcessIcons& operator=(const TProcessIcons&) = delete;

    // The icon list's index for a program (0 or more), or -1 when it has none.
    int ImageIndex(const QString& path);
    // The program's icon; a null icon when the list has none.
    QIcon Icon(const QString& path);
    // The icon at an index of the list; a null icon for -1 and unknown indexes.
    QIcon IconAt(int index);
    TProcessIconCache& Images() { return fImages; }

private:
    TProcessIconCache fImages;
    QHash<int, QIcon> fIcons;
};
