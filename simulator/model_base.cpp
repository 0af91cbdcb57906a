/*
 * Both constructors end in one that copies the parameters and sets the slip-angle offset.
 */
#include "simulator/model_base.h"

namespace simulator {

ModelBase::ModelBase(double Ts_, const PathToJson& paths)
    : ModelBase(Ts_, ModelParam(paths.model_path)) {}

ModelBase::ModelBase(double Ts_, const ModelParam& param_)
    : param(param_), Ts(Ts_), vx_eps(0.001) {}

}  // namespace simulator
