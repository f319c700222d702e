#pragma once

#include <QLabel>
#include <QList>
#include <QWidget>
#include <functional>

// A label with the class library's general-purpose integer.
class TLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    int Tag = 0;
};

// A status bar made of panels of fixed widths; an owner-drawn panel is painted by OnDrawPanel.
class TStatusBar : public QWidget {
    Q_OBJECT
public:
    struct TStatusPanel {
        int Width = 50;
        QString Text;
        bool OwnerDraw = false;
    };

    explicit TStatusBar(QWidget* parent = nullptr);

    QList<TStatusPanel> Panels;
    std::function<void(TStatusBar* statusBar, int panel, const QRect& rect)> OnDrawPanel;

    QString PanelText(int index) const { return Panels.value(index).Text; }
    void SetPanelText(int index, const QString& text);
    QRect PanelRect(int index) const;

protected:
    void paintEvent(QPaintEvent* event) override;
};
