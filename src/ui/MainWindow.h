#pragma once

#include "ui_MainWindow.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>

class Configuration;
class QCloseEvent;
class UpdateEngine;

// The program's window: the version to install and the channel, the news line, the banner, the
// progress, the transfer figures, a log that can be folded away and three buttons. It owns the
// UpdateEngine and the listening SingleInstanceChecker (children), turns the engine's signals into
// what the user sees and the user's clicks and closing into calls on the engine.
//
// The start button follows the run: "Start Update" (ready), disabled (running), "Start Kelvaro"
// (finished: starts the client and closes the window), "Restart" (cancelled). Closing during a run
// asks first; Yes cancels the run and the cancellation then ends the application.
//
// Untrusted text (the version's display name, news, log lines, error texts) is never shown as rich
// text. Only web pages are handed to the desktop.
//
// Boxes never block the code that asks for them: each is opened (application-modal) and its answer
// comes back through a slot, so a run goes on to its end, rollback included, whatever a box waits
// for. At most one error box is open at a time; an error that comes while one is open is logged
// only. A fatal error stops everything: no run starts after it, a running one is cancelled, and the
// event loop ends with its exit code once its box has been acknowledged and no run is busy.
//
// Top-level window without a parent; the configuration is not owned and must outlive the window.
// GUI thread only.
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    // The maker's web site, behind the logo and the copyright line.
    static const char MakerWebSite[];
    // Unattended mode: the update starts this long after start-up, the client this long after
    // success; never earlier (precise timers: a coarse one may fire 5 % early).
    static constexpr int AutoStartDelayMs = 2000;
    static constexpr int AutoClientStartDelayMs = 1000;
    // Log lines and progress that come faster than this are shown together, once per interval:
    // drawing each of thousands of them would cost the run more than its transfers.
    static constexpr int RefreshIntervalMs = 40;

    explicit MainWindow(Configuration& configuration);
    ~MainWindow() override;

    // Shows the version to install and the release channel; disables the start button for an
    // unattended run.
    void setUIToConfigSpecs();
    // Shows the configuration's news text in the news line.
    void setNews();

    // The exit code of the first fatal error (1 configuration, 2 engine), 0 while there was none.
    // Start-up reads it after the command line: a fatal error may come while the version query's
    // box waits, before the program's event loop runs.
    int fatalExitCode() const { return m_fatalExitCode; }
    // True once the box of the fatal error has been closed.
    bool fatalErrorAcknowledged() const { return m_fatalAcknowledged; }

public Q_SLOTS:
    // Starts the update as if the start button had been pressed, also while it is disabled.
    void onAutoStartUpdate();

protected:
    void closeEvent(QCloseEvent* event) override;

private Q_SLOTS:
    // Error box without parent, then the event loop ends with exit code 1.
    void onFatalConfigError(QString errorMessage);
    // Error box, then the event loop ends with exit code 2.
    void onFatalError(QString errorMessage);
    // Log line and error box; whether the run goes on is the engine's business.
    void onError(QString errorMessage);
    void on_startButton_clicked();
    // Appends text as one plain-text paragraph to the log (and at once to standard error).
    void onAppendText(QString text);
    // doneFrac of the whole run, 0 to 1, shown on the bar as a whole number of thousandths.
    void onProgressUpdate(qreal doneFrac);
    // Shows the log lines and the progress that wait; done before every box and change of state.
    void refreshView();
    void onDownloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed, bool downloading);
    void onUpdateFinished();
    void onUpdateCanceled();
    // "#" from a second start brings this window to the front; anything else is ignored.
    void onOtherInstanceActivate(QString message);
    void onBannerFound(QByteArray bannerImage, QString clickUrl);
    void onDetailsPressed();
    void on_changelogButton_clicked();

private:
    // The start button's work when no client is to be started: a new run unless one is busy.
    void startRunIfIdle();
    // Starts the client; closes the window when it started, otherwise logs why and stays open.
    void startClientAndClose();
    // Opens a box and returns at once; answered(button) runs when the box is closed (NoButton when it
    // was closed without a button). The box deletes itself.
    QMessageBox* openBox(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                         Qt::TextFormat format, QMessageBox::StandardButtons buttons,
                         std::function<void(QMessageBox::StandardButton)> answered);
    // An error box unless one is open already (the text is in the log either way).
    void openErrorBox(const QString& title, const QString& text);
    // The first fatal error: stops every start, cancels a running run and shows the box; a later one
    // is logged only.
    void enterFatal(int exitCode, QWidget* parent, const QString& errorMessage);
    // Ends the event loop with the fatal exit code once the box is acknowledged and no run is busy.
    void exitAfterFatalWhenDone();
    void onCloseQuestionAnswered(QMessageBox::StandardButton answer);
    // Keeps the window's width while the transfer figures come and go.
    void reserveFigureSpace();
    // Shows what waits at once after a quiet spell, else at the end of the current interval.
    void scheduleRefresh();

    Ui_MainWindow form;
    Configuration* configuration;
    UpdateEngine* engine;
    bool finished = false;
    bool closing = false;
    int m_fatalExitCode = 0;
    bool m_fatalAcknowledged = false;
    // The open error box (errors, "Update cancelled"), the open fatal box and the open close question.
    QPointer<QMessageBox> m_errorBox;
    QPointer<QMessageBox> m_fatalBox;
    QPointer<QMessageBox> m_closeQuestion;
    QStringList m_pendingLog;
    int m_pendingProgress = -1; // thousandths; -1 when the bar shows the latest
    QTimer m_refreshTimer;
    QElapsedTimer m_sinceRefresh;
};
