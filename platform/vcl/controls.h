#pragma once

#include <QFont>
#include <QLabel>
#include <QList>
#include <QWidget>
#include <functional>

// The fonts the windows were designed with, with the fonts of this platform that stand in for
// them where they are missing.
QFont SongTiFont(int pixelHeight, bool bold = false);  // 宋体
QFont SansSerifFont(int pixelHeight);                 // MS Sans Serif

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
