// The controls of the pages on their page widgets (Qt), by template: each
// control carries its id, the sheet binds them to the page's rules.
#pragma once
#include <QWidget>

namespace ktrmonui::pages {

void BuildOperationPage(QWidget* page, int templateId);
void BuildMessagePage(QWidget* page, int templateId);
void BuildPaperPage(QWidget* page, int templateId);
void BuildRetryPage(QWidget* page, int templateId);
void BuildMaintenancePage(QWidget* page, int templateId);
void BuildSpecificPage(QWidget* page, int templateId);

}  // namespace ktrmonui::pages
