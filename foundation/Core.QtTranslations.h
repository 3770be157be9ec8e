#pragma once

#include <QString>
#include <QTranslator>

#include <map>
#include <memory>
#include <mutex>

// Qt's own texts (standard buttons, the file dialog, the context menus of edits) in the
// program's language: answers from Qt's catalogue of the language in use, read from the
// folder on first need. A language Qt has no catalogue for keeps Qt's English texts.
class TQtTranslations : public QTranslator {
public:
    explicit TQtTranslations(QString folder = DefaultFolder());

    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int n) const override;

    // Whether the folder holds Qt's catalogue of that language (by its English name).
    bool HasCatalogue(const QString& languageName) const;
    // Where Qt's catalogues are installed.
    static QString DefaultFolder();

private:
    // The catalogue of a language, or null when the folder has none.
    const QTranslator* Catalogue(const QString& languageName) const;

    QString fFolder;
    mutable std::mutex fLock;
    mutable std::map<QString, std::unique_ptr<QTranslator>> fCatalogues;
};
