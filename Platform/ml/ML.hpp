#pragma once
// The model runtime stand-in in one include: multi-arrays, feature values and providers, model descriptions,
// configurations, models, states and the kernel registry.
#include "Platform/ml/Feature.hpp"
#include "Platform/ml/Kernel.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/ml/ModelDescription.hpp"
#include "Platform/ml/ModelError.hpp"
#include "Platform/ml/MultiArray.hpp"
