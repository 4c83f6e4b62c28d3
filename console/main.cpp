// korlink-console: talks to Korvane instruments through the link library.
#include <cstdio>
#include <exception>
#include <memory>

#include "ConsoleApplication.h"
#include "KorCon/KorLinkApi.h"
#include "TestForm.h"

int main(int argc, char** argv)
{
  QCoreApplication::setApplicationName(QString::fromLatin1(ApplicationTitle));
  TConsoleApplication application(argc, argv);
  int result = 1;
  {
    std::unique_ptr<TTestForm> form;
    ReportErrors([&] {
      form = std::make_unique<TTestForm>();
      TestForm = form.get();
      form->show();
      result = application.exec();
    });
    TestForm = nullptr;
  }
  // At exit: the saved help text goes first, then the library closes every link.
  HelpText.clear();
  HelpText.squeeze();
  try {
    korlink::LinkDone();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", ApplicationTitle, e.what());
    result = result == 0 ? 1 : result;
  }
  return result;
}
