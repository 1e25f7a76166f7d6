#pragma once

#include "ComposedTaskSpecification.h"

// Sub-tasks handed in from outside, run up to maxParallelTasks at a time: a step of a sequence
// whose transfers need not wait for each other (a signature and a release index, each from the
// mirror that served the ini before them). Ends as every composed task does.
class ParallelTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    ParallelTaskSpecification(int maxParallelTasks, double weight, QObject* parent);

    // Runs the sub-tasks added so far.
    void execute() override;
};
