/*
 * Answers every new modal message box from a 10 ms timer: poll() waits until a box has been open
 * for the set delay, records what it shows and emits answered, then clicks the button for the next
 * scripted answer or closes the box.
 */
#include "ModalBoxAnswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>

ModalBoxAnswerer::ModalBoxAnswerer(QList<QMessageBox::StandardButton> answers, QObject* parent)
    : QObject(parent)
    , m_answers(std::move(answers))
{
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &ModalBoxAnswerer::poll);
    m_timer.start();
}

void ModalBoxAnswerer::poll()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // m_lastBox keeps a box that is still closing from being answered a second time.
    if (!box || !box->isVisible() || box == m_lastBox)
        return;
    // A different box restarts the clock, so each box waits out its own full delay.
    if (box != m_waitingBox) {
        m_waitingBox = box;
        m_openFor.start();
    }
    if (m_openFor.elapsed() < m_answerDelayMs)
        return;
    m_lastBox = box;

    Seen seen;
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    seen.buttons = box->standardButtons();
    if (box->defaultButton())
        seen.defaultButton = box->standardButton(box->defaultButton());
    seen.hasParent = box->parentWidget() != nullptr;
    m_seen.append(seen);

    QAbstractButton* button = nullptr;
    if (!m_answers.isEmpty())
        button = box->button(m_answers.takeFirst());
    // Reported before the answer: answering a box may end the program (a fatal error's box).
    Q_EMIT answered(seen);
    if (button)
        button->click();
    else if (!box->close()) // as the window's close button does: the escape button's answer
        box->reject();
}
