/*
 * Builds fonts with fallback family lists and paints a fixed-height status bar whose panels are
 * laid out left to right by width. SetPanelText and paintEvent both take a panel's area from
 * PanelRect.
 */
#include "vcl/controls.h"

#include "vcl/application.h"

#include <QPainter>
#include <qdrawutil.h>
#include <QStyle>
#include <QStyleOption>

QFont SongTiFont(int pixelHeight, bool bold)
{
    QFont font;
    font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Zen Hei")});
    font.setPixelSize(pixelHeight);
    font.setBold(bold);
    return font;
}

QFont SansSerifFont(int pixelHeight)
{
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(pixelHeight);
    return font;
}

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(19);
}

void TStatusBar::SetPanelText(int index, const QString& text)
{
    // An out-of-range index is ignored, and an unchanged text causes no repaint.
    if (index < 0 || index >= Panels.size() || Panels[index].Text == text)
        return;
    Panels[index].Text = text;
    update(PanelRect(index));
}

QRect TStatusBar::PanelRect(int index) const
{
    int left = 0;
    // Each panel starts 2 pixels after the previous one ends. With widths 50 and 80, the third
    // panel starts at 134.
    for (int i = 0; i < index && i < Panels.size(); ++i)
        left += Panels[i].Width + 2;
    // Past the end, value() yields a default panel, so the width is 50.
    return QRect(left, 2, Panels.value(index).Width, height() - 2);
}

void TStatusBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    for (int i = 0; i < Panels.size(); ++i) {
        const QRect r = PanelRect(i);
        qDrawShadePanel(&painter, r.adjusted(0, 0, 0, -1), palette(), true, 1);
        if (Panels[i].OwnerDraw) {
            if (OnDrawPanel)
                Application->HandleEvent([&] { OnDrawPanel(this, i, r); });
            continue;
        }
        painter.drawText(r.adjusted(3, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, Panels[i].Text);
    }
}
