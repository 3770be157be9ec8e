/*
 * Answers Qt's translation queries from the catalogue of the dictionary's current language, looked
 * up again on every call, so a language switch needs no reinstall of the translator. Catalogues
 * load on first need under a mutex and stay cached, failed loads as null, so each language's
 * folder is searched only once.
 */
#include "Core.QtTranslations.h"

#include "Core.Lang.h"

#include <QLibraryInfo>

TQtTranslations::TQtTranslations(QString folder) : fFolder(std::move(folder)) {}

QString TQtTranslations::DefaultFolder() {
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

QString TQtTranslations::translate(const char* context, const char* sourceText,
                                   const char* disambiguation, int n) const {
    const QTranslator* catalogue = Catalogue(Language().LanguageName());
    // An empty answer makes Qt keep its own English text.
    return catalogue ? catalogue->translate(context, sourceText, disambiguation, n) : QString();
}

bool TQtTranslations::HasCatalogue(const QString& languageName) const {
    return Catalogue(languageName) != nullptr;
}

const QTranslator* TQtTranslations::Catalogue(const QString& languageName) const {
    const std::lock_guard<std::mutex> lock(fLock);
    auto found = fCatalogues.find(languageName);
    if (found == fCatalogues.end()) {
        auto catalogue = std::make_unique<QTranslator>();
        if (!catalogue->load(LanguageLocale(languageName), QStringLiteral("qtbase"),
                             QStringLiteral("_"), fFolder))
            catalogue.reset();
        found = fCatalogues.emplace(languageName, std::move(catalogue)).first;
    }
    return found->second.get();
}
