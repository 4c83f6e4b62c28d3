#pragma once
// The product's pictures, drawn from the SVG files in the resources.
#include <QIcon>
#include <QPixmap>

// The logo at its natural size, for the screen's pixel ratio.
QPixmap LogoPixmap(qreal devicePixelRatio);

// The window icon in the usual sizes.
QIcon WindowIcon();
