#include "MainWindow.h"

#include "ChangeLogViewer.h"
#include "Configuration.h"
#include "LogCategory.h"
#include "ProcessTools.h"
#include "ProxySetting.h"
#include "SingleInstanceChecker.h"
#include "UpdateEngine.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>

const char MainWindow::MakerWebSite[] = "https://www.kelvaro.com/";

MainWindow::MainWindow(Configuration& configuration)
    : QWidget(nullptr)
    , configuration(&configuration)
    , engine(new UpdateEngine(configuration, this))
{
    connect(engine, &UpdateEngine::error, this, &MainWindow::onError);
    connect(engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(engine, &UpdateEngine::updateProgress, this, &MainWindow::onProgressUpdate);
    connect(engine, &UpdateEngine::downloadProgress, this, &MainWindow::onDownloadProgress);
    connect(engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(engine, &UpdateEngine::bannerFound, this, &MainWindow::onBannerFound);

    form.setupUi(this);
    // A log that is being shown holds every line so far.
    connect(form.detailsButton, &QPushButton::toggled, this, &MainWindow::refreshView);
    // Queued, so that the log has been shown or hidden by the button's toggled() before.
    connect(form.detailsButton, &QPushButton::clicked, this, &MainWindow::onDetailsPressed,
            Qt::QueuedConnection);
    form.kelvaroLabel->setUrl(QString::fromLatin1(MakerWebSite));
    form.outputTextEdit->hide();
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, &MainWindow::refreshView);
    reserveFigureSpace();
    onDownloadProgress(0, 0, 0, false);

    auto* instanceChecker = new SingleInstanceChecker(this);
    connect(instanceChecker, &SingleInstanceChecker::otherInstanceActivate, this,
            &MainWindow::onOtherInstanceActivate);
    connect(&configuration, &Configuration::fatalError, this, &MainWindow::onFatalConfigError);

    engine->getBanner();
}

void MainWindow::reserveFigureSpace()
{
    // The window takes the size of its contents: figures that appear, vanish or grow during a run
    // would make it jump in width. Their room is kept while they are hidden, and the two that
    // change every second are wide enough for ten gigabytes and a hundred megabytes a second (the
    // total, which stays put, sits right after the "/").
    const QFontMetrics metrics(form.totalSizeLabel->font());
    form.totalSizeLabel->setMinimumWidth(metrics.horizontalAdvance(tr("%1 KB").arg(9999999)));
    form.downloadSpeedLabel->setMinimumWidth(metrics.horizontalAdvance(tr("%1 KB/s").arg(99999)));
    for (QWidget* figure :
         {static_cast<QWidget*>(form.totalSizeLabel), static_cast<QWidget*>(form.totalTotalSizeLabel),
          static_cast<QWidget*>(form.downloadSpeedLabel), static_cast<QWidget*>(form.label_6)}) {
        QSizePolicy policy = figure->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        figure->setSizePolicy(policy);
    }
}

void MainWindow::setUIToConfigSpecs()
{
    QString channelName;
    switch (configuration->channel) {
    case Stable:
        channelName = tr("Stable");
        break;
    case Beta:
        channelName = tr("Beta");
        break;
    case Alpha:
        channelName = tr("Alpha");
        break;
    }
    QString text;
    // The display name comes from the command line or the version service: shown as it reads.
    if (!configuration->versionName.isEmpty()) {
        text = QStringLiteral("<div style=\"font-weight:bold;font-size:14px\">")
            + tr("Update to Kelvaro %1.").arg(configuration->versionName.toHtmlEscaped())
            + QStringLiteral("</div>");
    }
    text += QStringLiteral("<div style=\"margin-top:8px\">")
        + tr("You are currently on <strong>%1 channel</strong>.").arg(channelName) + QStringLiteral("</div>");
    form.versionLabel->setText(text);

    if (configuration->noUser == 1)
        form.startButton->setEnabled(false);
}

void MainWindow::setNews()
{
    form.newsBanner->setNews(configuration->news);
}

void MainWindow::on_startButton_clicked()
{
    if (finished) {
        startClientAndClose();
        return;
    }
    startRunIfIdle();
}

void MainWindow::onAutoStartUpdate()
{
    on_startButton_clicked();
}

void MainWindow::startRunIfIdle()
{
    // After a fatal error nothing starts, not even the unattended start that was scheduled before.
    if (m_fatalExitCode != 0 || engine->busy())
        return;
    if (!engine->initialize())
        return;
    // A close question answered during an earlier run concerns that run only.
    closing = false;
    form.startButton->setEnabled(false);
    engine->startUpdate();
}

void MainWindow::startClientAndClose()
{
    QString reason;
    if (ProcessTools::startKv3Client(&reason)) {
        close();
        return;
    }
    // Closing would tell whoever waits for the updater that all went well.
    onAppendText(reason);
    refreshView();
    form.detailsButton->setChecked(true);
}

void MainWindow::onProgressUpdate(qreal doneFrac)
{
    const qreal thousandths = qBound(qreal(0), doneFrac, qreal(1)) * 1000;
    m_pendingProgress = int(thousandths);
    scheduleRefresh();
}

void MainWindow::scheduleRefresh()
{
    if (m_refreshTimer.isActive())
        return;
    const qint64 since = m_sinceRefresh.isValid() ? m_sinceRefresh.elapsed() : qint64(RefreshIntervalMs);
    if (since >= RefreshIntervalMs)
        refreshView();
    else
        m_refreshTimer.start(int(RefreshIntervalMs - since));
}

void MainWindow::refreshView()
{
    m_refreshTimer.stop();
    m_sinceRefresh.start();
    if (m_pendingProgress >= 0) {
        // The bar repaints itself at once on every visible change.
        form.totalProgressBar->setValue(m_pendingProgress);
        m_pendingProgress = -1;
    }
    if (m_pendingLog.isEmpty())
        return;
    // Log lines carry texts of mirrors and files: inserted as plain text, never guessed as HTML.
    QTextEdit* log = form.outputTextEdit;
    QScrollBar* scrollBar = log->verticalScrollBar();
    const bool atEnd = scrollBar->value() == scrollBar->maximum();
    QTextCursor cursor(log->document());
    cursor.movePosition(QTextCursor::End);
    // One edit: the document is laid out once for all the lines.
    cursor.beginEditBlock();
    for (const QString& line : std::as_const(m_pendingLog)) {
        if (!log->document()->isEmpty())
            cursor.insertBlock();
        cursor.insertText(line);
    }
    cursor.endEditBlock();
    m_pendingLog.clear();
    if (atEnd)
        scrollBar->setValue(scrollBar->maximum());
}

void MainWindow::onDownloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed,
                                    bool downloading)
{
    form.totalSizeLabel->setVisible(downloading);
    form.totalTotalSizeLabel->setVisible(downloading);
    form.downloadSpeedLabel->setVisible(downloading);
    form.label_6->setVisible(downloading);
    if (!downloading)
        return;
    form.totalSizeLabel->setText(tr("%1 KB").arg(downloadDone / 1000));
    form.totalTotalSizeLabel->setText(tr("%1 KB").arg(downloadTotal / 1000));
    form.downloadSpeedLabel->setText(tr("%1 KB/s").arg(speed / 1000));
}

void MainWindow::onAppendText(QString text)
{
    logUpdateLine(text);
    m_pendingLog.append(text);
    scheduleRefresh();
}

MainWindow::~MainWindow()
{
    // A box without parent (the configuration's) is not deleted with the window.
    delete m_fatalBox.data();
}

QMessageBox* MainWindow::openBox(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                 const QString& text, Qt::TextFormat format,
                                 QMessageBox::StandardButtons buttons,
                                 std::function<void(QMessageBox::StandardButton)> answered)
{
    refreshView();
    auto* box = new QMessageBox(icon, title, text, buttons, parent);
    box->setTextFormat(format);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Modal as exec() made it, but shown without a nested event loop: the caller (often a slot deep
    // inside a transfer's or a task's signal) returns at once, and the answer comes back here.
    box->setWindowModality(Qt::ApplicationModal);
    connect(box, &QDialog::finished, this, [box, answered = std::move(answered)] {
        QAbstractButton* clicked = box->clickedButton();
        answered(clicked ? box->standardButton(clicked) : QMessageBox::NoButton);
    });
    box->show();
    return box;
}

void MainWindow::openErrorBox(const QString& title, const QString& text)
{
    if (m_errorBox || m_fatalExitCode != 0)
        return;
    m_errorBox = openBox(QMessageBox::Critical, this, title, text, Qt::PlainText, QMessageBox::Ok,
                         [](QMessageBox::StandardButton) {});
}

void MainWindow::onError(QString errorMessage)
{
    onAppendText(errorMessage);
    openErrorBox(QObject::tr("Error"), errorMessage);
}

void MainWindow::onFatalError(QString errorMessage)
{
    enterFatal(2, this, errorMessage);
}

void MainWindow::onFatalConfigError(QString errorMessage)
{
    enterFatal(1, nullptr, errorMessage);
}

void MainWindow::enterFatal(int exitCode, QWidget* parent, const QString& errorMessage)
{
    logUpdateLine(errorMessage);
    if (m_fatalExitCode != 0)
        return;
    m_fatalExitCode = exitCode;
    form.startButton->setEnabled(false);
    // The fatal box is the one that counts: an error box still open would only stand in its way.
    if (m_errorBox)
        m_errorBox->close();
    if (m_closeQuestion)
        m_closeQuestion->close();
    if (engine->busy())
        engine->cancelUpdate();
    m_fatalBox = openBox(QMessageBox::Critical, parent, QObject::tr("Error"), errorMessage, Qt::PlainText,
                         QMessageBox::Ok, [this](QMessageBox::StandardButton) {
                             m_fatalAcknowledged = true;
                             exitAfterFatalWhenDone();
                         });
}

void MainWindow::exitAfterFatalWhenDone()
{
    if (m_fatalExitCode == 0 || !m_fatalAcknowledged || engine->busy())
        return;
    // Ends whichever event loops run: the program's, or the version query's box during start-up,
    // after which start-up reads fatalExitCode().
    QCoreApplication::exit(m_fatalExitCode);
}

void MainWindow::onUpdateFinished()
{
    refreshView();
    if (m_fatalExitCode != 0) {
        exitAfterFatalWhenDone();
        return;
    }
    finished = true;
    form.startButton->setText(tr("Start Kelvaro"));
    form.startButton->setEnabled(true);
    form.startButton->setFocus(Qt::OtherFocusReason);
    if (closing) {
        // The user asked to leave and the run was already past the point of no return.
        closing = false;
        close();
        return;
    }
    if (configuration->noUser == 1 && !ChangeLogViewer::instance())
        QTimer::singleShot(AutoClientStartDelayMs, Qt::PreciseTimer, this,
                           &MainWindow::on_startButton_clicked);
}

void MainWindow::onUpdateCanceled()
{
    refreshView();
    if (m_fatalExitCode != 0) {
        engine->reset();
        exitAfterFatalWhenDone();
        return;
    }
    if (closing) {
        // exit(0) rather than quit(): it ends whichever event loop runs, not only exec()'s.
        QCoreApplication::exit(0);
        return;
    }
    finished = false;
    engine->reset();
    form.startButton->setText(tr("Restart"));
    form.startButton->setEnabled(true);
    onAppendText(tr("Update cancelled"));
    m_pendingProgress = 0;
    refreshView();
    // An error box still open already tells the user that the run went wrong.
    openErrorBox(tr("Update"), tr("Update cancelled. Push \"Details\" to check reasons."));
}

void MainWindow::onDetailsPressed()
{
    if (!form.outputTextEdit->isVisible())
        return;
    QScrollBar* scrollBar = form.outputTextEdit->verticalScrollBar();
    scrollBar->setValue(scrollBar->maximum());
}

void MainWindow::on_changelogButton_clicked()
{
    const QNetworkProxy proxy =
        ProxySetting::parse(configuration->proxy).value_or(QNetworkProxy(QNetworkProxy::NoProxy));
    ChangeLogViewer::showRemoteChangeLogDialog(this, QString::number(configuration->clientVersion), proxy);
}

void MainWindow::onBannerFound(QByteArray bannerImage, QString clickUrl)
{
    const QImage image = QImage::fromData(bannerImage);
    if (image.isNull())
        return;
    const QUrl url(clickUrl);
    form.banner->setToolTip(tr("Click to open \"%1://%2\"").arg(url.scheme(), url.host()));
    form.banner->setUrl(clickUrl);
    form.banner->setPixmap(QPixmap::fromImage(image));
}

void MainWindow::onOtherInstanceActivate(QString message)
{
    if (message != QLatin1String("#"))
        return;
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!engine->busy()) {
        event->accept();
        return;
    }
    event->ignore();
    if (closing || m_closeQuestion)
        return;
    m_closeQuestion =
        openBox(QMessageBox::Question, this, tr("Question"),
                tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"), Qt::RichText,
                QMessageBox::Yes | QMessageBox::No,
                [this](QMessageBox::StandardButton answer) { onCloseQuestionAnswered(answer); });
}

void MainWindow::onCloseQuestionAnswered(QMessageBox::StandardButton answer)
{
    if (answer != QMessageBox::Yes)
        return;
    if (!engine->busy()) {
        // The run ended while the question was open: nothing is left to cancel.
        close();
        return;
    }
    closing = true;
    engine->cancelUpdate();
}
