#pragma once

#include <QString>
#include <QStringList>

// How peers' computer names are told apart: by how they look, not by their code points. Two
// names look alike when they are the same without invisible, format and blank characters,
// without regard to case, each character taken as the one it is confused with (Unicode's
// confusable skeleton).

// True when nothing of the name would show: it holds only blanks, invisible and format
// characters.
bool IsBlankPeerName(const QString& name);
// True when the name looks like one of the others but is not that name itself.
bool LooksLikeAnother(const QString& name, const QStringList& others);
// True when a peer's name would pass for this computer on the Computers page: it looks like
// the label "This Computer" (in English or in the program's language) or this computer's
// own name.
bool NamesThisComputer(const QString& name);
// The name as the Computers page shows it: without bidirectional controls, which could make
// it read as another text.
QString PeerDisplayName(const QString& name);
