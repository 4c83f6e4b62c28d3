/*
 * Rasterises SVG resources into transparent pixmaps for a given pixel ratio: the logo at one size,
 * the window icon at six.
 */
#include "Logo.h"

#include <QPainter>
#include <QSvgRenderer>

namespace {

QPixmap Render(const QString& resource, QSize size, qreal ratio)
{
  QSvgRenderer renderer(resource);
  // The pixmap is sized in device pixels, while the painter works in logical ones: 160x76 at ratio
  // 2 allocates 320x152.
  QPixmap pixmap(size * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  if (renderer.isValid()) {
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
  }
  return pixmap;
}

} // namespace

QPixmap LogoPixmap(qreal devicePixelRatio)
{
  const QString resource = QStringLiteral(":/korvane/korvane-logo.svg");
  const QSize size = QSvgRenderer(resource).defaultSize();
  return Render(resource, size.isValid() ? size : QSize(160, 76), devicePixelRatio);
}

QIcon WindowIcon()
{
  QIcon icon;
  for (const int side : {16, 24, 32, 48, 64, 128})
    icon.addPixmap(Render(QStringLiteral(":/korvane/korvane-icon.svg"), QSize(side, side), 1.0));
  return icon;
}
