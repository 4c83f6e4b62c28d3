#pragma once
// An image that reports a click: a press and a release of the left mouse
// button inside it.
#include <QLabel>

class TClickImage : public QLabel {
  Q_OBJECT
public:
  explicit TClickImage(QWidget* parent = nullptr);

signals:
  void clicked();

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  bool FPressed = false;
};
