#pragma once

// Paints like an image, but keeps the text out of the picture and notes for
// every piece of text its colour and where it stands: the image then shows
// what each text was drawn on, so a test can measure its contrast.
#include <QImage>
#include <QList>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QTextItem>

#include <memory>

class TextColourProbe : public QPaintDevice {
public:
    struct Text {
        QString text;
        QColor colour;
        QPointF at; // device coordinates, on the baseline
        qreal ascent;
    };

    explicit TextColourProbe(QSize size)
        : image(size, QImage::Format_ARGB32_Premultiplied)
        , m_engine(std::make_unique<Engine>(*this))
    {
        image.fill(Qt::magenta); // anything unpainted shows
    }
    QPaintEngine* paintEngine() const override { return m_engine.get(); }

    // What the text at `t` stands on: the pixel halfway up its first glyph.
    QColor BackgroundOf(const Text& t) const
    {
        const QPoint p = QPointF(t.at.x() + 1, t.at.y() - t.ascent / 2).toPoint();
        return image.valid(p) ? image.pixelColor(p) : QColor();
    }

    QImage image;
    QList<Text> texts;

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return image.width();
        case PdmHeight:
            return image.height();
        case PdmWidthMM:
            return image.widthMM();
        case PdmHeightMM:
            return image.heightMM();
        case PdmNumColors:
            return image.colorCount();
        case PdmDepth:
            return image.depth();
        case PdmDpiX:
        case PdmPhysicalDpiX:
            return image.logicalDpiX();
        case PdmDpiY:
        case PdmPhysicalDpiY:
            return image.logicalDpiY();
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        default:
            return QPaintDevice::metric(metric);
        }
    }

private:
    class Engine : public QPaintEngine {
    public:
        explicit Engine(TextColourProbe& probe)
            : QPaintEngine(QPaintEngine::AllFeatures)
            , m_probe(probe)
        {
        }
        bool begin(QPaintDevice*) override { return m_painter.begin(&m_probe.image); }
        bool end() override { return m_painter.end(); }
        Type type() const override { return QPaintEngine::User; }
        void updateState(const QPaintEngineState& state) override
        {
            const auto flags = state.state();
            if (flags & DirtyPen)
                m_painter.setPen(state.pen());
            if (flags & DirtyBrush)
                m_painter.setBrush(state.brush());
            if (flags & DirtyTransform)
                m_painter.setTransform(state.transform());
            if (flags & DirtyHints)
                m_painter.setRenderHints(state.renderHints());
            if (flags & DirtyClipEnabled)
                m_painter.setClipping(state.isClipEnabled());
            if (flags & DirtyClipRegion)
                m_painter.setClipRegion(state.clipRegion(), state.clipOperation());
            if (flags & DirtyClipPath)
                m_painter.setClipPath(state.clipPath(), state.clipOperation());
            if (flags & DirtyFont)
                m_painter.setFont(state.font());
            if (flags & DirtyBackground)
                m_painter.setBackground(state.backgroundBrush());
            if (flags & DirtyBackgroundMode)
                m_painter.setBackgroundMode(state.backgroundMode());
            if (flags & DirtyOpacity)
                m_painter.setOpacity(state.opacity());
            if (flags & DirtyCompositionMode)
                m_painter.setCompositionMode(state.compositionMode());
        }
        void drawPath(const QPainterPath& path) override { m_painter.drawPath(path); }
        void drawRects(const QRectF* rects, int count) override { m_painter.drawRects(rects, count); }
        void drawRects(const QRect* rects, int count) override { m_painter.drawRects(rects, count); }
        void drawLines(const QLineF* lines, int count) override { m_painter.drawLines(lines, count); }
        void drawLines(const QLine* lines, int count) override { m_painter.drawLines(lines, count); }
        void drawEllipse(const QRectF& r) override { m_painter.drawEllipse(r); }
        void drawEllipse(const QRect& r) override { m_painter.drawEllipse(r); }
        void drawPoints(const QPointF* points, int count) override { m_painter.drawPoints(points, count); }
        void drawPolygon(const QPointF* points, int count, PolygonDrawMode mode) override
        {
            if (mode == PolylineMode)
                m_painter.drawPolyline(points, count);
            else
                m_painter.drawPolygon(points, count, mode == WindingMode ? Qt::WindingFill : Qt::OddEvenFill);
        }
        void drawPixmap(const QRectF& r, const QPixmap& pm, const QRectF& sr) override { m_painter.drawPixmap(r, pm, sr); }
        void drawImage(const QRectF& r, const QImage& image, const QRectF& sr, Qt::ImageConversionFlags flags) override
        {
            m_painter.drawImage(r, image, sr, flags);
        }
        void drawTiledPixmap(const QRectF& r, const QPixmap& pm, const QPointF& s) override
        {
            m_painter.drawTiledPixmap(r, pm, s);
        }
        void drawTextItem(const QPointF& p, const QTextItem& item) override
        {
            if (item.text().trimmed().isEmpty())
                return;
            const QPointF at = m_painter.transform().map(p);
            m_probe.texts.append({item.text(), painter()->pen().color(), at, item.ascent()});
        }

    private:
        TextColourProbe& m_probe;
        QPainter m_painter;
    };

    std::unique_ptr<Engine> m_engine;
};
