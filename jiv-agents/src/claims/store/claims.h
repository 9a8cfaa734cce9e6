#pragma once
// The claim store in one include: records, directories, the database, the lease
// operations and the liveness classification.

#include "claims/store/claim_db.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/classify.h"
#include "claims/store/lease.h"
