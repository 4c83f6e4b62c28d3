/*
 * Emits clicked when a left press on the label is followed by a left release inside it, with
 * FPressed linking the two events.
 */
#include "ClickImage.h"

#include <QMouseEvent>

TClickImage::TClickImage(QWidget* parent) : QLabel(parent) {}

void TClickImage::mousePressEvent(QMouseEvent* event)
{
  if (event->button() == Qt::LeftButton) {
    FPressed = true;
    event->accept(); // keep the mouse so the release comes here
    return;
  }
  QLabel::mousePressEvent(event);
}

void TClickImage::mouseReleaseEvent(QMouseEvent* event)
{
  if (event->button() == Qt::LeftButton && FPressed) {
    FPressed = false;
    event->accept();
    // Letting go outside the image cancels the click.
    if (rect().contains(event->position().toPoint()))
      emit clicked();
    return;
  }
  QLabel::mouseReleaseEvent(event);
}
