/*
 * Hands the limit and weight to the base; execute() only starts the sub-tasks.
 */
#include "ParallelTaskSpecification.h"

ParallelTaskSpecification::ParallelTaskSpecification(int maxParallelTasks, double weight, QObject* parent)
    : ComposedTaskSpecification(maxParallelTasks, weight, parent)
{
}

void ParallelTaskSpecification::execute()
{
    executeSubTasks();
}
