#pragma once
// Creates a Qt object that its parent owns. Qt deletes children with their
// parent, so the window keeps only observing pointers to its controls.
#include <memory>
#include <utility>

template <class T, class Parent, class... Args> T* MakeChild(Parent* parent, Args&&... args)
{
  auto child = std::make_unique<T>(std::forward<Args>(args)..., parent);
  return child.release(); // the parent took ownership in the constructor
}
