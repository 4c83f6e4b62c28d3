// korlink-console: talks to Korvane instruments through the link library.
#include <QMessageBox>
#include <cstdio>
#include <exception>
#include <memory>

#include "ConsoleApplication.h"
#include "KorCon/KorLinkApi.h"
#include "TestForm.h"

namespace {

// Failures outside the event loop: creating the window, closing the links.
void ReportFatal(const char* what)
{
  std::fprintf(stderr, "%s: %s\n", ApplicationTitle, what);
}

} // namespace

int main(int argc, char** argv)
{
  QCoreApplication::setApplicationName(QString::fromLatin1(ApplicationTitle));
  TConsoleApplication application(argc, argv);
  int result = 0;
  try {
    auto form = std::make_unique<TTestForm>();
    TestForm = form.get();
    form->show();
    result = application.exec();
    TestForm = nullptr;
  } catch (const std::exception& e) {
    TestForm = nullptr;
    ReportFatal(e.what());
    TConsoleApplication::ShowError(QString::fromLocal8Bit(e.what()));
    result = 1;
  }
  // At exit: the saved help text goes first, then the library closes every link.
  HelpText.clear();
  HelpText.squeeze();
  try {
    korlink::LinkDone();
  } catch (const std::exception& e) {
    ReportFatal(e.what());
    result = result == 0 ? 1 : result;
  }
  return result;
}
