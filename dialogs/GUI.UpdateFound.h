#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>

#include <functional>

class QLabel;
class QPushButton;

// The "Update Found" dialog: the program's icon and title, both versions and the
// "Download Now" button that opens the download page and closes the dialog.
class TfmUpdateFound : public QDialog {
    Q_OBJECT
public:
    TfmUpdateFound(const QString& localVersion, const QString& remoteVersion, QUrl downloadPage,
                   QWidget* parent = nullptr);

    // Opens the download page; the desktop's handler unless a test sets another.
    std::function<void(const QUrl&)> OpenUrl;
    QLabel* lbTitle;
    QLabel* lbNewVersion;
    QLabel* lbYourVersion;
    QPushButton* btDownload;

protected:
    void changeEvent(QEvent* event) override;

private:
    void DownloadClick();
    // The texts composed in code, in the language of the moment.
    void ShowTexts();

    QString fLocalVersion;
    QString fRemoteVersion;
    QUrl fDownloadPage;
};
